// The UDP socket's system calls on POSIX: single datagrams (recvmsg,
// sendto) on a blocking socket, and batches (recvmmsg, sendmmsg) for relay
// hot paths.
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/udp_socket.h"
#include "platform/udp_socket_impl.h"

namespace orbelune::platform {

// The socket stays blocking: every read passes MSG_DONTWAIT and waits in
// poll, and a write waits for room as the system lets it.
Status prepareUDPSocket(OsSocket fd) { return Ok(); }

long recvDatagram(OsSocket fd, std::span<uint8_t> buf, sockaddr_storage& from, socklen_t& fromLen, bool& truncated) {
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const long r = static_cast<long>(::recvmsg(fd, &msg, MSG_DONTWAIT));
  fromLen = msg.msg_namelen;
  truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return r;
}

int sendDatagram(OsSocket fd, std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLen) {
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLen) < 0 ? -1 : 0;
}

namespace {

// The system structures of one batch; they live on the caller's stack and
// are filled only as far as the batch goes (no clearing of the rest).
struct BatchFrame {
  std::array<mmsghdr, UDPSocket::kMaxBatch> hdrs;
  std::array<iovec, UDPSocket::kMaxBatch> iovs;
  std::array<sockaddr_storage, UDPSocket::kMaxBatch> addrs;
};

}  // namespace

Result<size_t> UDPSocket::ReadBatch(std::span<ReadMessage> msgs) {
  const size_t count = std::min(msgs.size(), kMaxBatch);
  if (count == 0) return size_t{0};
  if (auto st = impl_->enter(); !st) return Fail(st.error());
  BatchFrame frame;
  auto got = impl_->readLoop("recvmmsg", [&] {
    for (size_t i = 0; i < count; ++i) {
      frame.iovs[i] = iovec{msgs[i].buf.data(), msgs[i].buf.size()};
      frame.hdrs[i] = mmsghdr{};
      msghdr& h = frame.hdrs[i].msg_hdr;
      h.msg_name = &frame.addrs[i];
      h.msg_namelen = sizeof(frame.addrs[i]);
      h.msg_iov = &frame.iovs[i];
      h.msg_iovlen = 1;
    }
    // MSG_DONTWAIT: take only what is queued; the wait happens in poll.
    return static_cast<long>(::recvmmsg(impl_->fd, frame.hdrs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr));
  });
  impl_->leave();
  if (!got) return Fail(got.error());
  const size_t n = static_cast<size_t>(*got);
  for (size_t i = 0; i < n; ++i) {
    const msghdr& h = frame.hdrs[i].msg_hdr;
    ReadResult& r = msgs[i].result;
    r = ReadResult{};
    r.n = frame.hdrs[i].msg_len;
    r.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    if (auto source = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&frame.addrs[i]), h.msg_namelen)) {
      r.source = *source;
    }
  }
  return n;
}

Result<size_t> UDPSocket::WriteBatch(std::span<const WriteMessage> msgs) {
  size_t count = std::min(msgs.size(), kMaxBatch);
  if (count == 0) return size_t{0};
  BatchFrame frame;
  for (size_t i = 0; i < count; ++i) {
    frame.iovs[i] = iovec{const_cast<uint8_t*>(msgs[i].data.data()), msgs[i].data.size()};
    frame.hdrs[i] = mmsghdr{};
    msghdr& h = frame.hdrs[i].msg_hdr;
    h.msg_iov = &frame.iovs[i];
    h.msg_iovlen = 1;
    // A run to one destination (a relay's client) shares its address.
    if (i > 0 && msgs[i].dest == msgs[i - 1].dest) {
      h.msg_name = frame.hdrs[i - 1].msg_hdr.msg_name;
      h.msg_namelen = frame.hdrs[i - 1].msg_hdr.msg_namelen;
      continue;
    }
    const auto to = destinationFor(impl_->family, msgs[i].dest);
    if (!to) {
      if (i == 0) return Fail(to.error());
      // Send what comes before the bad destination; the caller sees the
      // short count and learns the error when it resends from there.
      count = i;
      break;
    }
    h.msg_name = &frame.addrs[i];
    h.msg_namelen = to->ToSockaddr(frame.addrs[i]);
  }
  if (auto st = impl_->enter(); !st) return Fail(st.error());
  Result<size_t> out = size_t{0};
  for (int asyncErrors = 0;;) {
    const int r = ::sendmmsg(impl_->fd, frame.hdrs.data(), static_cast<unsigned>(count), 0);
    if (r >= 0) {
      out = static_cast<size_t>(r);
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // Nothing was sent: an error left by an earlier datagram's ICMP reply
    // consumed the call, as in WriteTo.
    if (isAsyncICMPError(err) && asyncErrors++ == 0) continue;
    out = Fail(SysError("sendmmsg", err));
    break;
  }
  impl_->leave();
  return out;
}

}  // namespace orbelune::platform
