#include "portmap/discover_desktop/fd_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::MonoClock;
using namespace std::chrono_literals;

struct pipeFds {
  int fds[2] = {-1, -1};
  pipeFds() { EXPECT_EQ(::pipe(fds), 0); }
  ~pipeFds() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(WaitReadable, ReadableTimeOutAndContext) {
  pipeFds p;
  const auto later = MonoClock::now() + 10s;
  // Nothing to read: the time passes.
  EXPECT_EQ(waitReadable(p.fds[0], Context::Background(), MonoClock::now() + 10ms).value(), FdWait::kTimedOut);
  // The context's deadline comes first: its own error.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
    EXPECT_EQ(waitReadable(p.fds[0], ctx, later).error(), platform::ErrDeadlineExceeded());
    cancel();
  }
  // A cancellation wakes the wait.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_EQ(waitReadable(p.fds[0], ctx, later).error(), platform::ErrCanceled());
    canceller.join();
  }
  // Data.
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  EXPECT_EQ(waitReadable(p.fds[0], Context::Background(), later).value(), FdWait::kReady);
}

}  // namespace
}  // namespace orbelune::portmap
