#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/os_socket.h"
#include "platform/sys_error.h"

namespace orbelune::platform {

Status StartSockets() { return Ok(); }

int LastSocketError() { return errno; }

Error SocketError(std::string_view op, int err) { return SysError(op, err); }

bool isWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool isInterrupted(int err) { return err == EINTR; }

bool isInProgress(int err) { return err == EINPROGRESS; }

bool isAsyncICMPError(int err) {
  switch (err) {
    case ECONNREFUSED:  // port unreachable
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::expected<OsSocket, int> OpenSocket(int family, int type, bool nonBlocking) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

void CloseSocket(OsSocket s) { ::close(s); }

Status SetNonBlocking(OsSocket s) {
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(SysError("fcntl O_NONBLOCK", errno));
  return Ok();
}

int PollSockets(std::span<OsPollFd> fds, std::optional<std::chrono::nanoseconds> timeout) {
  timespec ts{};
  if (timeout) {
    const int64_t ns = std::max<int64_t>(timeout->count(), 0);
    ts.tv_sec = static_cast<time_t>(std::min<int64_t>(ns / 1'000'000'000, INT_MAX));
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  return ::ppoll(fds.data(), fds.size(), timeout ? &ts : nullptr, nullptr);
}

Result<Waker> Waker::Open() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(SysError("eventfd", errno));
  return Waker(fd);
}

void Waker::Fire() const {
  const uint64_t one = 1;
  while (::write(handle_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void Waker::Drain() const {
  uint64_t drained;
  while (::read(handle_, &drained, sizeof(drained)) < 0 && errno == EINTR) {
  }
}

}  // namespace orbelune::platform
