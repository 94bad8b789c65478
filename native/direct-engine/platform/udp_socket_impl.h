// The state of a UDPSocket, shared by its single-datagram and batch paths.
// Internal to the platform library.
#pragma once

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/os_socket.h"
#include "platform/sys_error.h"
#include "platform/udp_socket.h"

namespace orbelune::platform {

// The destination in the form the socket's family takes, or an error.
Result<UDPAddr> destinationFor(int family, const UDPAddr& dest);

struct UDPSocket::Impl {
  Impl(int fd, int family, UDPAddr local) : fd(fd), family(family), local(local) {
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

  // Runs attempt, a non-blocking read call that returns -1 with errno on
  // failure, until it yields something: in between it waits in poll() for
  // the socket or for a wake-up by SetReadDeadline or Close. The caller is a
  // user (enter) throughout.
  template <typename Attempt>
  Result<long> readLoop(std::string_view op, Attempt attempt) EXCLUDES(mu) {
    for (;;) {
      if (auto st = checkReadable(); !st) return Fail(st.error());
      const long r = attempt();
      if (r >= 0) return r;
      const int err = errno;
      if (err == EINTR || isAsyncICMPError(err)) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError(op, err));
      if (auto st = waitReadable(); !st) return Fail(st.error());
    }
  }

  // ErrConnClosed or ErrReadTimeout when a read must not go on.
  Status checkReadable() EXCLUDES(mu);
  // Waits until fd is readable, a wake-up comes or the deadline passes.
  Status waitReadable() EXCLUDES(mu);
  void wakeReadersLocked() REQUIRES(mu);
  void closeFdsLocked() REQUIRES(mu);

  const int fd;
  const int family;  // AF_INET or AF_INET6
  const UDPAddr local;

  Mutex mu;  // guards the deadline, the closed state, the users of fd and the wakers
  CondVar usersLeft;  // users dropped to zero
  std::optional<MonoTime> deadline GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool fdClosed GUARDED_BY(mu) = false;
  int users GUARDED_BY(mu) = 0;
  // One eventfd per blocked reader, polled beside the socket; a wake-up
  // writes to every active one, so no reader can miss it or eat another's.
  std::vector<int> activeWakers GUARDED_BY(mu);
  std::vector<int> idleWakers GUARDED_BY(mu);
};

}  // namespace orbelune::platform
