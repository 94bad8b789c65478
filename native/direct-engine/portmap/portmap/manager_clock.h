// Time as the port-mapping manager sees it: the wall clock for the expiry of
// a mapping and the wait between renewals. Tests substitute a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/context.h"

namespace orbelune::portmap {

class ManagerClock {
 public:
  virtual ~ManagerClock() = default;
  // Unix time in milliseconds.
  virtual int64_t NowUnixMillis() = 0;
  // Waits for d. True when d passed, false when ctx ended first.
  virtual bool Wait(const platform::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The system clock and real sleeps.
std::shared_ptr<ManagerClock> SystemManagerClock();

}  // namespace orbelune::portmap
