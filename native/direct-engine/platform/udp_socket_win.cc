// The UDP socket's system calls on Windows. Winsock has no per-call
// MSG_DONTWAIT, so the socket is non-blocking and every wait happens in
// WSAPoll; it has no recvmmsg or sendmmsg either, so a batch is a loop of
// single calls with the same results.
#include <algorithm>
#include <climits>

#include "platform/udp_socket.h"
#include "platform/udp_socket_impl.h"

namespace orbelune::platform {

Status prepareUDPSocket(OsSocket fd) {
  // Without it, another program's socket with SO_REUSEADDR could bind the
  // same port and take this socket's datagrams; on Linux sharing a port
  // takes the consent of the socket that holds it.
  const BOOL exclusive = TRUE;
  if (::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof(exclusive)) != 0) {
    return Fail(SocketError("setsockopt SO_EXCLUSIVEADDRUSE", LastSocketError()));
  }
  return SetNonBlocking(fd);
}

long recvDatagram(OsSocket fd, std::span<uint8_t> buf, sockaddr_storage& from, socklen_t& fromLen, bool& truncated) {
  from = sockaddr_storage{};
  fromLen = sizeof(from);
  truncated = false;
  const int len = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  const int r = ::recvfrom(fd, reinterpret_cast<char*>(buf.data()), len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (r != SOCKET_ERROR) return r;
  // A datagram longer than the buffer: the buffer holds its first bytes
  // and the rest is gone, as with MSG_TRUNC.
  if (::WSAGetLastError() == WSAEMSGSIZE) {
    truncated = true;
    return len;
  }
  return -1;
}

int sendDatagram(OsSocket fd, std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLen) {
  const int r = ::sendto(fd, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), toLen);
  return r == SOCKET_ERROR ? -1 : 0;
}

namespace {

void fillResult(ReadMessage& msg, long n, const sockaddr_storage& from, socklen_t fromLen, bool truncated) {
  msg.result = ReadResult{};
  msg.result.n = static_cast<size_t>(n);
  msg.result.truncated = truncated;
  if (auto source = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen)) {
    msg.result.source = *source;
  }
}

}  // namespace

Result<size_t> UDPSocket::ReadBatch(std::span<ReadMessage> msgs) {
  const size_t count = std::min(msgs.size(), kMaxBatch);
  if (count == 0) return size_t{0};
  if (auto st = impl_->enter(); !st) return Fail(st.error());
  sockaddr_storage from;
  socklen_t fromLen = 0;
  bool truncated = false;
  // The first datagram is waited for as ReadFrom waits.
  auto got = impl_->readLoop("recvfrom", [&] { return recvDatagram(impl_->fd, msgs[0].buf, from, fromLen, truncated); });
  if (!got) {
    impl_->leave();
    return Fail(got.error());
  }
  fillResult(msgs[0], *got, from, fromLen, truncated);
  // The rest take only what is queued. An error ends the batch; the next
  // read meets it again if it lasts.
  size_t n = 1;
  while (n < count) {
    const long r = recvDatagram(impl_->fd, msgs[n].buf, from, fromLen, truncated);
    if (r < 0) {
      const int err = LastSocketError();
      if (isInterrupted(err) || isAsyncICMPError(err)) continue;
      break;
    }
    fillResult(msgs[n], r, from, fromLen, truncated);
    ++n;
  }
  impl_->leave();
  return n;
}

Result<size_t> UDPSocket::WriteBatch(std::span<const WriteMessage> msgs) {
  const size_t count = std::min(msgs.size(), kMaxBatch);
  if (count == 0) return size_t{0};
  if (auto st = impl_->enter(); !st) return Fail(st.error());
  Result<size_t> out = size_t{0};
  sockaddr_storage ss;
  socklen_t len = 0;
  size_t sent = 0;
  for (; sent < count; ++sent) {
    // A run to one destination (a relay's client) converts its address once.
    if (sent == 0 || msgs[sent].dest != msgs[sent - 1].dest) {
      const auto to = destinationFor(impl_->family, msgs[sent].dest);
      if (!to) {
        if (sent == 0) out = Fail(to.error());
        break;
      }
      len = to->ToSockaddr(ss);
    }
    // Stops at the first datagram that cannot be sent, as sendmmsg does:
    // the caller sees the short count and the error when it resends.
    if (auto st = impl_->send(msgs[sent].data, ss, len, msgs[sent].dest); !st) {
      if (sent == 0) out = Fail(st.error());
      break;
    }
  }
  impl_->leave();
  if (!out) return out;
  return sent;
}

}  // namespace orbelune::platform
