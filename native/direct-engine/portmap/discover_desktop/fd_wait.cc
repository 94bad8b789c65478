#include "portmap/discover_desktop/fd_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orbelune::portmap {

using platform::MonoClock;
using platform::MonoTime;

namespace {

// Milliseconds to wait until t, rounded up so a wait never ends early.
int pollTimeoutUntil(MonoTime t) {
  const auto left = t - MonoClock::now();
  if (left <= MonoClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

platform::Error pollError(const char* step) {
  return platform::Error::New(std::string("portmap: ") + step + ": " + std::strerror(errno));
}

}  // namespace

namespace {

platform::Result<FdWait> waitFor(int fd, short events, const platform::Context& ctx, MonoTime until) {
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return platform::Fail(pollError("eventfd"));
  const uint64_t hook = ctx.AddHook([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  });
  platform::Result<FdWait> out = FdWait::kTimedOut;
  for (;;) {
    if (auto err = ctx.Err()) {
      out = platform::Fail(*err);
      break;
    }
    if (MonoClock::now() >= until) {
      out = FdWait::kTimedOut;
      break;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, pollTimeoutUntil(until));
    if (n < 0 && errno != EINTR) {
      out = platform::Fail(pollError("poll"));
      break;
    }
    if (n > 0 && fds[0].revents != 0) {
      out = FdWait::kReady;
      break;
    }
    // A time-out, a signal or the cancellation: the checks above decide.
  }
  ctx.RemoveHook(hook);
  ::close(wake);
  return out;
}

}  // namespace

platform::Result<FdWait> waitReadable(int fd, const platform::Context& ctx, MonoTime until) {
  return waitFor(fd, POLLIN, ctx, until);
}

platform::Result<FdWait> waitWritable(int fd, const platform::Context& ctx, MonoTime until) {
  return waitFor(fd, POLLOUT, ctx, until);
}

}  // namespace orbelune::portmap
