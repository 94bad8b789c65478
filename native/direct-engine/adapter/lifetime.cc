#include "adapter/lifetime.h"

#include <algorithm>

#include "adapter/errors.h"

namespace orbelune::adapter {

using platform::Millis;

Millis clampTimeToLive(platform::MonoClock::duration timeToLive) {
  if (timeToLive <= platform::MonoClock::duration::zero() || timeToLive > kMaxAdapterLifetime) {
    return kMaxAdapterLifetime;
  }
  return std::chrono::floor<Millis>(timeToLive);
}

int64_t routeExpiry(int64_t localExpiresAt, int64_t remoteExpiresAt) {
  if (remoteExpiresAt > 0 && (localExpiresAt == 0 || remoteExpiresAt < localExpiresAt)) return remoteExpiresAt;
  return localExpiresAt;
}

platform::Result<Millis> adapterLifetime(platform::MonoClock::duration timeToLive, int64_t routeExpiresAt,
                                         int64_t nowMillis) {
  // "Expired" means not later than the current millisecond.
  if (routeExpiresAt <= nowMillis) return platform::Fail(ErrAdapterRequiresSelectedRoute());
  const Millis lifetime = std::min(clampTimeToLive(timeToLive), Millis(routeExpiresAt - nowMillis));
  if (lifetime <= Millis::zero()) return platform::Fail(ErrAdapterRequiresSelectedRoute());
  return lifetime;
}

}  // namespace orbelune::adapter
