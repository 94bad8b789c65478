#include "testing/manual_clock.h"

namespace orbelune::testing {

using platform::MonoClock;
using platform::MonoTime;
using platform::MutexLock;

int64_t ManualClock::UnixMillis() {
  MutexLock lock(mu_);
  return unixNow_;
}

MonoTime ManualClock::Now() {
  MutexLock lock(mu_);
  return monoNow_;
}

void ManualClock::SetNow(int64_t unixMillis) {
  MutexLock lock(mu_);
  unixNow_ = unixMillis;
}

void ManualClock::Advance(MonoClock::duration d) {
  MutexLock lock(mu_);
  monoNow_ += d;
  unixNow_ += std::chrono::duration_cast<platform::Millis>(d).count();
  changed_.Broadcast();
}

bool ManualClock::Sleep(const platform::Context& ctx, MonoClock::duration d) {
  const uint64_t hook = ctx.AddHook([this] {
    MutexLock lock(mu_);
    changed_.Broadcast();
  });
  bool slept = false;
  {
    MutexLock lock(mu_);
    const MonoTime end = monoNow_ + d;
    waits_.push_back(d);
    ++pending_;
    changed_.Broadcast();
    // The context's deadline is in real time: it is the one wait here that
    // does not follow the manual clock.
    const auto deadline = ctx.Deadline();
    while (!ctx.IsDone() && fired_ == 0 && monoNow_ < end) {
      if (deadline) {
        changed_.WaitUntil(mu_, *deadline);
      } else {
        changed_.Wait(mu_);
      }
    }
    if (!ctx.IsDone()) {
      if (monoNow_ >= end) {
        slept = true;
      } else if (fired_ > 0) {
        --fired_;
        slept = true;
      }
    }
    --pending_;
    changed_.Broadcast();
  }
  ctx.RemoveHook(hook);
  return slept;
}

bool ManualClock::AwaitWaits(int n, std::chrono::milliseconds timeout) {
  const auto deadline = MonoClock::now() + timeout;
  MutexLock lock(mu_);
  while (static_cast<int>(waits_.size()) < n) {
    if (!changed_.WaitUntil(mu_, deadline) && MonoClock::now() >= deadline) return false;
  }
  return true;
}

bool ManualClock::Fire(std::chrono::milliseconds timeout) {
  const auto deadline = MonoClock::now() + timeout;
  MutexLock lock(mu_);
  while (pending_ <= fired_) {
    if (!changed_.WaitUntil(mu_, deadline) && MonoClock::now() >= deadline) return false;
  }
  ++fired_;
  changed_.Broadcast();
  return true;
}

std::vector<MonoClock::duration> ManualClock::Waits() const {
  MutexLock lock(mu_);
  return waits_;
}

}  // namespace orbelune::testing
