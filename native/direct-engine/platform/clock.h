// Time. Wall-clock Unix milliseconds for everything that crosses a boundary
// (commands, events, descriptors, probes, credentials); the monotonic clock
// for waits and deadlines.
#pragma once

#include <chrono>
#include <cstdint>

namespace orbelune::platform {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Millis = std::chrono::milliseconds;

// Unix time in milliseconds from the system clock.
int64_t UnixMillis();

// The monotonic time that corresponds to a Unix millisecond time from now on.
MonoTime MonoFromUnixMillis(int64_t unixMillis);

}  // namespace orbelune::platform
