#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "cmd/orbelune-direct/std_streams.h"

namespace orbelune::cmd {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

Error errnoError(const char* what, int err) {
  char text[128];
  // GNU strerror_r: thread-safe, returns the message (not always in text).
  return Error::New(std::string(what) + ": " + strerror_r(err, text, sizeof text));
}

// A descriptor that the host left non-blocking answers EAGAIN; wait until it
// is ready instead of treating that as a failure.
bool waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void silenceStandardError() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::close(STDERR_FILENO);
    return;
  }
  if (fd != STDERR_FILENO) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

}  // namespace

Result<size_t> FdSource::Read(std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd_, POLLIN)) continue;
    return Fail(errnoError("read standard input", err));
  }
}

Status FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd_, POLLOUT)) continue;
    return Fail(errnoError("write standard output", err));
  }
  return platform::Ok();
}

StdStreams OpenStdStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  silenceStandardError();
  // Static: session tasks that still run when the loop ends write through
  // them until the process exits.
  static FdSource in(0);
  static FdSink out(1);
  return {in, out};
}

}  // namespace orbelune::cmd
