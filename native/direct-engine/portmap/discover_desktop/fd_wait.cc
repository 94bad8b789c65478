#include "portmap/discover_desktop/fd_wait.h"

#include <algorithm>
#include <array>
#include <string>

namespace orbelune::portmap {

using platform::MonoClock;
using platform::MonoTime;
using platform::OsPollFd;
using platform::OsSocket;

namespace {

platform::Result<FdWait> waitFor(OsSocket s, short events, const platform::Context& ctx, MonoTime until) {
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  auto waker = platform::Waker::Open();
  if (!waker) return platform::Fail(platform::Error::Wrap("portmap: %w", waker.error()));
  const platform::Waker* wake = &*waker;
  const uint64_t hook = ctx.AddHook([wake] { wake->Fire(); });
  platform::Result<FdWait> out = FdWait::kTimedOut;
  for (;;) {
    if (auto err = ctx.Err()) {
      out = platform::Fail(*err);
      break;
    }
    const auto left = until - MonoClock::now();
    if (left <= MonoClock::duration::zero()) {
      out = FdWait::kTimedOut;
      break;
    }
    std::array<OsPollFd, 2> fds{};
    fds[0].fd = s;
    fds[0].events = events;
    fds[1].fd = wake->PollHandle();
    fds[1].events = POLLIN;
    const int n = platform::PollSockets(fds, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (n < 0) {
      const int err = platform::LastSocketError();
      if (platform::isInterrupted(err)) continue;
      out = platform::Fail(platform::SocketError("portmap: poll", err));
      break;
    }
    if (n > 0 && fds[0].revents != 0) {
      out = FdWait::kReady;
      break;
    }
    // A time-out, a signal or the cancellation: the checks above decide.
  }
  ctx.RemoveHook(hook);
  return out;
}

}  // namespace

platform::Result<FdWait> waitReadable(OsSocket s, const platform::Context& ctx, MonoTime until) {
  return waitFor(s, POLLIN, ctx, until);
}

platform::Result<FdWait> waitWritable(OsSocket s, const platform::Context& ctx, MonoTime until) {
  return waitFor(s, POLLOUT, ctx, until);
}

}  // namespace orbelune::portmap
