// A clock for the port-mapping manager that only moves when the test says
// so: Wait blocks until Fire() releases it (or its context ends), and every
// wait's duration is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/context.h"
#include "platform/mutex.h"
#include "portmap/portmap/manager_clock.h"

namespace orbelune::testing {

class ManualManagerClock final : public portmap::ManagerClock {
 public:
  explicit ManualManagerClock(int64_t nowUnixMillis) : now_(nowUnixMillis) {}

  int64_t NowUnixMillis() override EXCLUDES(mu_);
  bool Wait(const platform::Context& ctx, std::chrono::nanoseconds d) override EXCLUDES(mu_);

  void SetNow(int64_t unixMillis) EXCLUDES(mu_);
  // Waits (at most timeout) until n waits have begun in all.
  bool AwaitWaits(int n, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Ends the oldest pending wait as if its time had passed; false when none
  // is pending within timeout.
  bool Fire(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // The durations of every wait begun so far.
  std::vector<std::chrono::nanoseconds> Waits() const EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;  // guards everything below
  platform::CondVar changed_;
  int64_t now_ GUARDED_BY(mu_);
  std::vector<std::chrono::nanoseconds> waits_ GUARDED_BY(mu_);
  int pending_ GUARDED_BY(mu_) = 0;  // waits blocked now
  int fired_ GUARDED_BY(mu_) = 0;    // releases not yet taken
};

}  // namespace orbelune::testing
