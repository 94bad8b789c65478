// The state of a UDPSocket, shared by its single-datagram and batch paths.
// Internal to the platform library.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/os_socket.h"
#include "platform/sys_error.h"
#include "platform/udp_socket.h"

namespace orbelune::platform {

// The destination in the form the socket's family takes, or an error.
Result<UDPAddr> destinationFor(int family, const UDPAddr& dest);

// The system's side of the UDP socket (udp_socket_posix.cc or
// udp_socket_win.cc).
//
// Readies a freshly opened socket for the calls below.
Status prepareUDPSocket(OsSocket fd);
// Receives one datagram without waiting: its length (at most buf's size),
// or -1 with LastSocketError() set. truncated says the datagram was longer
// than buf, whose bytes are then its first ones.
long recvDatagram(OsSocket fd, std::span<uint8_t> buf, sockaddr_storage& from, socklen_t& fromLen, bool& truncated);
// Sends one datagram: 0, or -1 with LastSocketError() set.
int sendDatagram(OsSocket fd, std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLen);

struct UDPSocket::Impl {
  Impl(OsSocket fd, int family, UDPAddr local) : fd(fd), family(family), local(local) {
    // Room for the usual single reader, so that a reader's first wait, which
    // may come long after its first datagrams, allocates nothing.
    activeWakers.reserve(1);
    idleWakers.reserve(1);
  }
  ~Impl();

  // Registers the caller as a user of fd (fails with ErrConnClosed once
  // closed); the fd is closed only after the last user has left.
  Status enter() EXCLUDES(mu);
  void leave() EXCLUDES(mu);

  // Runs attempt, a non-blocking read call that returns -1 with
  // LastSocketError() set on failure, until it yields something: in between
  // it waits in a poll for the socket or for a wake-up by SetReadDeadline
  // or Close. The caller is a user (enter) throughout.
  template <typename Attempt>
  Result<long> readLoop(std::string_view op, Attempt attempt) EXCLUDES(mu) {
    for (;;) {
      if (auto st = checkReadable(); !st) return Fail(st.error());
      const long r = attempt();
      if (r >= 0) return r;
      const int err = LastSocketError();
      if (isInterrupted(err) || isAsyncICMPError(err)) continue;
      if (!isWouldBlock(err)) return Fail(SocketError(op, err));
      if (auto st = waitReadable(); !st) return Fail(st.error());
    }
  }

  // Sends one datagram to dest (in `to`), retrying as WriteTo describes.
  // The caller is a user (enter).
  Status send(std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLen, const UDPAddr& dest)
      EXCLUDES(mu);

  // ErrConnClosed or ErrReadTimeout when a read must not go on.
  Status checkReadable() EXCLUDES(mu);
  // Waits until fd is readable, a wake-up comes or the deadline passes.
  Status waitReadable() EXCLUDES(mu);
  // Waits until fd can take a datagram or a wake-up comes (a non-blocking
  // socket whose buffer is full: Windows).
  Status waitWritable() EXCLUDES(mu);
  Status waitFor(short events) EXCLUDES(mu);
  void wakeReadersLocked() REQUIRES(mu);
  void closeFdsLocked() REQUIRES(mu);

  const OsSocket fd;
  const int family;  // AF_INET or AF_INET6
  const UDPAddr local;

  Mutex mu;  // guards the deadline, the closed state, the users of fd and the wakers
  CondVar usersLeft;  // users dropped to zero
  std::optional<MonoTime> deadline GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool fdClosed GUARDED_BY(mu) = false;
  int users GUARDED_BY(mu) = 0;
  // One waker per blocked caller, polled beside the socket; a wake-up fires
  // every active one, so no caller can miss it or eat another's. An active
  // waker belongs to the caller that polls it.
  std::vector<const Waker*> activeWakers GUARDED_BY(mu);
  std::vector<Waker> idleWakers GUARDED_BY(mu);
};

}  // namespace orbelune::platform
