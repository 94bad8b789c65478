// Time. Wall-clock Unix milliseconds for everything that crosses a boundary
// (commands, events, descriptors, probes, credentials); the monotonic clock
// for waits and deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace orbelune::platform {

class Context;

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Millis = std::chrono::milliseconds;

// Unix time in milliseconds from the system clock.
int64_t UnixMillis();

// The monotonic time that corresponds to a Unix millisecond time from now on.
MonoTime MonoFromUnixMillis(int64_t unixMillis);

// The one time source that components whose rules depend on time are given,
// so that tests can hold time still or move it by hand. Safe from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual int64_t UnixMillis() = 0;
  // The monotonic time, for waits and deadlines.
  virtual MonoTime Now() = 0;
  // Waits for d. True when d passed, false when ctx ended first.
  virtual bool Sleep(const Context& ctx, MonoClock::duration d) = 0;
};

// The system's clocks and real sleeps; one shared instance.
std::shared_ptr<Clock> SystemClock();

}  // namespace orbelune::platform
