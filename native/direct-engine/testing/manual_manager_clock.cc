#include "testing/manual_manager_clock.h"

namespace orbelune::testing {

using platform::MonoClock;
using platform::MutexLock;

int64_t ManualManagerClock::NowUnixMillis() {
  MutexLock lock(mu_);
  return now_;
}

void ManualManagerClock::SetNow(int64_t unixMillis) {
  MutexLock lock(mu_);
  now_ = unixMillis;
}

bool ManualManagerClock::Wait(const platform::Context& ctx, std::chrono::nanoseconds d) {
  const uint64_t hook = ctx.AddHook([this] {
    MutexLock lock(mu_);
    changed_.Broadcast();
  });
  bool fired = false;
  {
    MutexLock lock(mu_);
    waits_.push_back(d);
    ++pending_;
    changed_.Broadcast();
    const auto deadline = ctx.Deadline();
    while (!ctx.IsDone() && fired_ == 0) {
      if (deadline) {
        changed_.WaitUntil(mu_, *deadline);
      } else {
        changed_.Wait(mu_);
      }
    }
    if (fired_ > 0 && !ctx.IsDone()) {
      --fired_;
      fired = true;
    }
    --pending_;
    changed_.Broadcast();
  }
  ctx.RemoveHook(hook);
  return fired;
}

bool ManualManagerClock::AwaitWaits(int n, std::chrono::milliseconds timeout) {
  const auto deadline = MonoClock::now() + timeout;
  MutexLock lock(mu_);
  while (static_cast<int>(waits_.size()) < n) {
    if (!changed_.WaitUntil(mu_, deadline) && MonoClock::now() >= deadline) return false;
  }
  return true;
}

bool ManualManagerClock::Fire(std::chrono::milliseconds timeout) {
  const auto deadline = MonoClock::now() + timeout;
  MutexLock lock(mu_);
  while (pending_ <= fired_) {
    if (!changed_.WaitUntil(mu_, deadline) && MonoClock::now() >= deadline) return false;
  }
  ++fired_;
  changed_.Broadcast();
  return true;
}

std::vector<std::chrono::nanoseconds> ManualManagerClock::Waits() const {
  MutexLock lock(mu_);
  return waits_;
}

}  // namespace orbelune::testing
