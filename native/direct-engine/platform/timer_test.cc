#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/mutex.h"

namespace orbelune::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kBound = seconds(30);  // every wait is bounded by this

TEST(TimerTest, FiresOnce) {
  Signal fired;
  std::atomic<int> calls{0};
  auto timer = Timer::AfterFunc(milliseconds(1), [&] {
    ++calls;
    fired.Raise();
  });
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(fired.WaitFor(kBound));
  EXPECT_FALSE(timer->Stop());  // too late
  timer.reset();                // joins the finished thread
  EXPECT_EQ(calls.load(), 1);
}

TEST(TimerTest, StopPreventsTheCall) {
  std::atomic<bool> called{false};
  auto timer = Timer::AfterFunc(hours(1), [&called] { called = true; });
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  timer.reset();  // must not wait for the hour
  EXPECT_FALSE(called.load());

  // The destructor alone stops a pending timer.
  auto dropped = Timer::AfterFunc(hours(1), [&called] { called = true; });
  dropped.reset();
  EXPECT_FALSE(called.load());
}

TEST(TimerTest, StopRacesWithFiring) {
  // Each timer either runs its function or reports a successful Stop,
  // never both and never neither.
  for (int i = 0; i < 100; ++i) {
    std::atomic<int> calls{0};
    auto timer = Timer::AfterFunc(milliseconds(i % 3), [&calls] { ++calls; });
    ASSERT_NE(timer, nullptr);
    const bool stopped = timer->Stop();
    timer.reset();
    EXPECT_EQ(calls.load() + (stopped ? 1 : 0), 1) << "round " << i;
  }
}

// An object that owns its expiry timer, the way a relay closes itself.
class SelfClosing {
 public:
  void Start(MonoClock::duration d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    timer_ = Timer::AfterFunc(d, [this] { Close(); });
  }
  // Stops and destroys the timer; safe from inside its callback.
  void Close() EXCLUDES(mu_) {
    std::unique_ptr<Timer> timer;
    {
      MutexLock lock(mu_);
      timer = std::move(timer_);
    }
    if (timer) {
      stopResult_ = timer->Stop();
      timer.reset();
    }
    closed_.Raise();
  }
  Signal& closed() { return closed_; }
  std::atomic<bool> stopResult_{true};

 private:
  Mutex mu_;  // guards timer_
  std::unique_ptr<Timer> timer_ GUARDED_BY(mu_);
  Signal closed_;
};

TEST(TimerTest, CallbackStopsAndDestroysItsOwnTimer) {
  auto owner = std::make_unique<SelfClosing>();
  owner->Start(milliseconds(1));
  ASSERT_TRUE(owner->closed().WaitFor(kBound));
  EXPECT_FALSE(owner->stopResult_.load());  // it had already fired
  owner.reset();
}

TEST(TimerTest, DestructorWaitsForARunningCallback) {
  Signal entered;
  Signal release;
  std::atomic<bool> done{false};
  auto timer = Timer::AfterFunc(milliseconds(0), [&] {
    entered.Raise();
    release.WaitFor(kBound);
    done = true;
  });
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(entered.WaitFor(kBound));
  EXPECT_FALSE(timer->Stop());  // does not wait for the running callback
  std::thread releaser([release]() mutable {
    Signal().WaitFor(milliseconds(20));
    release.Raise();
  });
  timer.reset();
  // Whatever the callback touches is safe to free from here on.
  EXPECT_TRUE(done.load());
  releaser.join();
}

TEST(TimerTest, StopFromAnotherThreadWhilePending) {
  auto timer = Timer::AfterFunc(hours(1), [] {});
  ASSERT_NE(timer, nullptr);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] { stopped = timer->Stop(); });
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace orbelune::platform
