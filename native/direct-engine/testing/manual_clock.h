// A clock that only moves when the test says so. Unix and monotonic time
// advance together with Advance(); a Sleep ends when Advance() moves the time
// past its end, when Fire() releases it, or when its context ends. Every
// sleep's duration is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/mutex.h"

namespace orbelune::testing {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(int64_t nowUnixMillis) : unixNow_(nowUnixMillis) {}

  int64_t UnixMillis() override EXCLUDES(mu_);
  platform::MonoTime Now() override EXCLUDES(mu_);
  bool Sleep(const platform::Context& ctx, platform::MonoClock::duration d) override EXCLUDES(mu_);

  // Sets the Unix time alone (the monotonic time stays).
  void SetNow(int64_t unixMillis) EXCLUDES(mu_);
  // Moves both times forward by d and ends the sleeps whose time has come.
  void Advance(platform::MonoClock::duration d) EXCLUDES(mu_);
  // Waits (at most timeout, in real time) until n sleeps have begun in all.
  bool AwaitWaits(int n, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Ends the oldest pending sleep as if its time had passed; false when none
  // is pending within timeout.
  bool Fire(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // The durations of every sleep begun so far.
  std::vector<platform::MonoClock::duration> Waits() const EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;  // guards everything below
  platform::CondVar changed_;
  int64_t unixNow_ GUARDED_BY(mu_);
  // Starts at an arbitrary fixed point, so that tests see the same values.
  platform::MonoTime monoNow_ GUARDED_BY(mu_) = platform::MonoTime(std::chrono::hours(1));
  std::vector<platform::MonoClock::duration> waits_ GUARDED_BY(mu_);
  int pending_ GUARDED_BY(mu_) = 0;  // sleeps blocked now
  int fired_ GUARDED_BY(mu_) = 0;    // releases not yet taken
};

}  // namespace orbelune::testing
