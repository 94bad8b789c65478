#include "platform/udp_socket.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys_error.h"
#include "platform/udp_socket_impl.h"

namespace orbelune::platform {

const Error& ErrReadTimeout() {
  static const Error& e = Error::Fixed("i/o timeout");
  return e;
}

const Error& ErrConnClosed() {
  static const Error& e = Error::Fixed("use of closed network connection");
  return e;
}

Result<UDPAddr> destinationFor(int family, const UDPAddr& dest) {
  if (!dest.ip.IsValid()) return Fail(Error::New("udp: invalid destination address"));
  if (family == AF_INET) {
    const IPAddr ip = dest.ip.Unmap();
    if (!ip.Is4()) return Fail(Error::New("udp: IPv6 destination " + dest.String() + " on an IPv4 socket"));
    return UDPAddr{ip, dest.port};
  }
  // An IPv6 socket reaches IPv4 peers through the IPv4-mapped form (this
  // fails in the kernel when the socket is IPv6-only).
  return UDPAddr{dest.ip.As16(), dest.port};
}

Result<std::unique_ptr<UDPSocket>> BindUDP(const UDPAddr& addr, BindFamily family) {
  UDPAddr bindAddr = addr;
  int domain = AF_INET6;
  if (!addr.ip.IsValid()) return Fail(Error::New("udp bind: invalid address"));
  if (family == BindFamily::kIPv4) {
    domain = AF_INET;
    bindAddr.ip = addr.ip.Unmap();
    if (!bindAddr.ip.Is4()) return Fail(Error::New("udp bind: IPv6 address " + addr.String() + " for an IPv4 socket"));
  } else if (addr.ip.Is4()) {
    // The IPv4 wildcard on an IPv6 socket is the IPv6 wildcard; another
    // IPv4 address takes its mapped form.
    bindAddr.ip = addr.ip.IsUnspecified() ? IPAddr::V6Any() : addr.ip.As16();
  }

  const auto opened = OpenSocket(domain, SOCK_DGRAM, false);
  if (!opened) return Fail(SocketError("socket", opened.error()));
  const OsSocket fd = *opened;
  auto fail = [fd](std::string_view op) {
    const int err = LastSocketError();
    CloseSocket(fd);
    return Fail(SocketError(op, err));
  };
  if (auto st = prepareUDPSocket(fd); !st) {
    CloseSocket(fd);
    return Fail(st.error());
  }
  if (domain == AF_INET6) {
    // Set either way: the default differs between systems (Windows: on).
    const int v6only = family == BindFamily::kIPv6Only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof(v6only)) != 0) {
      return fail("setsockopt IPV6_V6ONLY");
    }
  }
  sockaddr_storage ss;
  const socklen_t len = bindAddr.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind " + bindAddr.String());
  sockaddr_storage localSS;
  socklen_t localLen = sizeof(localSS);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&localSS), &localLen) != 0) return fail("getsockname");
  const auto local = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&localSS), localLen);
  if (!local) {
    CloseSocket(fd);
    return Fail(Error::New("udp bind: unexpected local address family"));
  }
  return std::make_unique<UDPSocket>(std::make_unique<UDPSocket::Impl>(fd, domain, *local));
}

// --- Impl: users, wake-ups and the blocking wait ---

UDPSocket::Impl::~Impl() {
  MutexLock lock(mu);
  if (!closed) {
    closed = true;
    wakeReadersLocked();
  }
  // Woken readers leave promptly; the fd must outlive their last call.
  while (users > 0) usersLeft.Wait(mu);
  if (!fdClosed) closeFdsLocked();
}

Status UDPSocket::Impl::enter() {
  MutexLock lock(mu);
  if (closed) return Fail(ErrConnClosed());
  ++users;
  return Ok();
}

void UDPSocket::Impl::leave() {
  MutexLock lock(mu);
  if (--users > 0) return;
  if (closed && !fdClosed) closeFdsLocked();
  usersLeft.Broadcast();
}

Status UDPSocket::Impl::checkReadable() {
  MutexLock lock(mu);
  if (closed) return Fail(ErrConnClosed());
  if (deadline && MonoClock::now() >= *deadline) return Fail(ErrReadTimeout());
  return Ok();
}

Status UDPSocket::Impl::waitReadable() { return waitFor(POLLIN); }

Status UDPSocket::Impl::waitWritable() { return waitFor(POLLOUT); }

// Polls fd for events beside a waker of the caller's; a read's wait ends at
// the read deadline too.
Status UDPSocket::Impl::waitFor(short events) {
  std::optional<Waker> waker;
  std::optional<std::chrono::nanoseconds> timeout;
  {
    MutexLock lock(mu);
    if (closed) return Fail(ErrConnClosed());
    if (events == POLLIN && deadline) {
      const auto left = *deadline - MonoClock::now();
      if (left <= MonoClock::duration::zero()) return Fail(ErrReadTimeout());
      timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    if (idleWakers.empty()) {
      auto fresh = Waker::Open();
      if (!fresh) return Fail(fresh.error());
      waker.emplace(std::move(*fresh));
    } else {
      waker.emplace(std::move(idleWakers.back()));
      idleWakers.pop_back();
    }
    // Registered under the lock that SetReadDeadline and Close take, so a
    // change made from now on wakes this poll.
    activeWakers.push_back(&*waker);
  }
  OsPollFd fds[2] = {{fd, events, 0}, {waker->PollHandle(), POLLIN, 0}};
  const int r = PollSockets(fds, timeout);
  const int err = LastSocketError();
  {
    MutexLock lock(mu);
    activeWakers.erase(std::find(activeWakers.begin(), activeWakers.end(), &*waker));
    // Drained only when it fired: a busy socket wakes the poll itself, and
    // a read per wait would cost as much as the wait. A wake-up that came
    // after the poll returned makes the next wait on this waker return at
    // once, and that one drains it.
    if (r > 0 && (fds[1].revents & POLLIN) != 0) waker->Drain();
    idleWakers.push_back(std::move(*waker));
  }
  if (r < 0 && !isInterrupted(err)) return Fail(SocketError("poll", err));
  // Ready, woken, timed out or interrupted: the caller looks again.
  return Ok();
}

void UDPSocket::Impl::wakeReadersLocked() {
  for (const Waker* w : activeWakers) w->Fire();
}

Status UDPSocket::Impl::send(std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLen,
                             const UDPAddr& dest) {
  // One retry after an error left pending by an earlier datagram's ICMP
  // reply: that error consumed the call without sending this datagram.
  for (int asyncErrors = 0;;) {
    if (sendDatagram(fd, data, to, toLen) >= 0) return Ok();
    const int err = LastSocketError();
    if (isInterrupted(err)) continue;
    if (isAsyncICMPError(err) && asyncErrors++ == 0) continue;
    // Only a non-blocking socket (Windows) has no room now: it waits, as a
    // blocking send does.
    if (isWouldBlock(err)) {
      if (auto st = waitWritable(); !st) return st;
      continue;
    }
    return Fail(SocketError("sendto " + dest.String(), err));
  }
}

void UDPSocket::Impl::closeFdsLocked() {
  CloseSocket(fd);
  idleWakers.clear();
  fdClosed = true;
}

// --- Reading from one of many sockets ---

Result<AnyReadResult> UDPSocket::ReadFromAny(std::span<UDPSocket* const> sockets, std::span<uint8_t> buf) {
  if (sockets.empty()) return Fail(ErrConnClosed());
  size_t entered = 0;
  for (; entered < sockets.size(); ++entered) {
    if (auto st = sockets[entered]->impl_->enter(); !st) break;
  }
  auto leaveAll = [&] {
    for (size_t i = 0; i < entered; ++i) sockets[i]->impl_->leave();
  };
  if (entered < sockets.size()) {
    leaveAll();
    return Fail(ErrConnClosed());
  }
  auto waker = Waker::Open();
  if (!waker) {
    leaveAll();
    return Fail(waker.error());
  }
  std::vector<OsPollFd> fds(sockets.size() + 1);
  for (;;) {
    // The checks of a read, and the waker registered with every socket so
    // that a deadline or a close on any of them ends the poll.
    std::optional<std::chrono::nanoseconds> timeout;
    Status stop = Ok();
    size_t registered = 0;
    for (; registered < sockets.size(); ++registered) {
      Impl& impl = *sockets[registered]->impl_;
      MutexLock lock(impl.mu);
      if (impl.closed) {
        stop = Fail(ErrConnClosed());
        break;
      }
      if (impl.deadline) {
        const auto left = *impl.deadline - MonoClock::now();
        if (left <= MonoClock::duration::zero()) {
          stop = Fail(ErrReadTimeout());
          break;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        timeout = timeout ? std::min(*timeout, ns) : ns;
      }
      impl.activeWakers.push_back(&*waker);
    }
    int r = 0;
    int err = 0;
    if (stop) {
      for (size_t i = 0; i < sockets.size(); ++i) fds[i] = OsPollFd{sockets[i]->impl_->fd, POLLIN, 0};
      fds.back() = OsPollFd{waker->PollHandle(), POLLIN, 0};
      r = PollSockets(fds, timeout);
      err = LastSocketError();
    }
    for (size_t i = 0; i < registered; ++i) {
      Impl& impl = *sockets[i]->impl_;
      MutexLock lock(impl.mu);
      impl.activeWakers.erase(std::find(impl.activeWakers.begin(), impl.activeWakers.end(), &*waker));
    }
    if (!stop) {
      leaveAll();
      return Fail(stop.error());
    }
    if (r < 0 && !isInterrupted(err)) {
      leaveAll();
      return Fail(SocketError("poll", err));
    }
    if (r > 0 && (fds.back().revents & POLLIN) != 0) waker->Drain();
    for (size_t i = 0; r > 0 && i < sockets.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_storage from;
      socklen_t fromLen = 0;
      bool truncated = false;
      const long n = recvDatagram(sockets[i]->impl_->fd, buf, from, fromLen, truncated);
      if (n < 0) {
        const int e = LastSocketError();
        if (isInterrupted(e) || isAsyncICMPError(e) || isWouldBlock(e)) continue;
        leaveAll();
        return Fail(SocketError("recvmsg", e));
      }
      AnyReadResult out;
      out.index = i;
      out.read.n = static_cast<size_t>(n);
      out.read.truncated = truncated;
      if (auto source = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen)) {
        out.read.source = *source;
      }
      leaveAll();
      return out;
    }
    // Woken, timed out or interrupted: look again.
  }
}

// --- UDPSocket ---

UDPSocket::UDPSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UDPSocket::~UDPSocket() = default;

Result<ReadResult> UDPSocket::ReadFrom(std::span<uint8_t> buf) {
  if (auto st = impl_->enter(); !st) return Fail(st.error());
  sockaddr_storage from;
  socklen_t fromLen = 0;
  bool truncated = false;
  auto got = impl_->readLoop("recvmsg", [&] { return recvDatagram(impl_->fd, buf, from, fromLen, truncated); });
  impl_->leave();
  if (!got) return Fail(got.error());
  ReadResult out;
  out.n = static_cast<size_t>(*got);
  out.truncated = truncated;
  if (auto source = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen)) {
    out.source = *source;
  }
  return out;
}

Status UDPSocket::WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) {
  const auto to = destinationFor(impl_->family, dest);
  if (!to) return Fail(to.error());
  sockaddr_storage ss;
  const socklen_t len = to->ToSockaddr(ss);
  if (auto st = impl_->enter(); !st) return Fail(st.error());
  Status out = impl_->send(data, ss, len, *to);
  impl_->leave();
  return out;
}

Status UDPSocket::SetReadDeadline(std::optional<MonoTime> deadline) {
  MutexLock lock(impl_->mu);
  if (impl_->closed) return Fail(ErrConnClosed());
  impl_->deadline = deadline;
  impl_->wakeReadersLocked();
  return Ok();
}

UDPAddr UDPSocket::LocalAddr() const { return impl_->local; }

Status UDPSocket::Close() {
  MutexLock lock(impl_->mu);
  if (impl_->closed) return Fail(ErrConnClosed());
  impl_->closed = true;
  impl_->wakeReadersLocked();
  if (impl_->users == 0) impl_->closeFdsLocked();
  return Ok();
}

int UDPSocket::Family() const { return impl_->family; }

}  // namespace orbelune::platform
