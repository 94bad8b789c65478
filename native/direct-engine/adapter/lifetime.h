// How long an adapter lives: at most 120 s, and never past the earlier of
// the two descriptor expiries. Pure functions of the time passed in.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/error.h"

namespace orbelune::adapter {

inline constexpr platform::Millis kMaxAdapterLifetime = std::chrono::seconds(120);

// A time-to-live of zero, below zero or above 120 s counts as 120 s; others
// are taken in whole milliseconds.
platform::Millis clampTimeToLive(platform::MonoClock::duration timeToLive);

// The earlier of the two descriptor expiries (Unix milliseconds), a 0 being
// an expiry that is not set. 0 when neither is.
int64_t routeExpiry(int64_t localExpiresAt, int64_t remoteExpiresAt);

// The adapter's lifetime at nowMillis: the clamped time-to-live, cut at the
// route expiry. ErrAdapterRequiresSelectedRoute when the route expiry is
// not after nowMillis or the lifetime is not positive.
platform::Result<platform::Millis> adapterLifetime(platform::MonoClock::duration timeToLive, int64_t routeExpiresAt,
                                                   int64_t nowMillis);

}  // namespace orbelune::adapter
