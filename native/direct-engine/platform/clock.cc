#include "platform/clock.h"

#include <algorithm>

namespace orbelune::platform {

int64_t UnixMillis() {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MonoTime MonoFromUnixMillis(int64_t unixMillis) {
  // Unix times come from outside; bound the distance from now so that the
  // subtraction and the conversion to the monotonic clock's nanoseconds
  // cannot overflow. A century either way is far beyond any real expiry.
  constexpr int64_t kLimit = int64_t{100} * 365 * 24 * 60 * 60 * 1000;
  const int64_t now = UnixMillis();
  int64_t delta;
  if (__builtin_sub_overflow(unixMillis, now, &delta)) delta = unixMillis < now ? -kLimit : kLimit;
  delta = std::clamp(delta, -kLimit, kLimit);
  return MonoClock::now() + Millis(delta);
}

}  // namespace orbelune::platform
