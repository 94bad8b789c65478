#include "platform/clock.h"

#include <algorithm>

#include "platform/context.h"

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

namespace {

class RealClock final : public Clock {
 public:
  int64_t UnixMillis() override { return platform::UnixMillis(); }
  MonoTime Now() override { return MonoClock::now(); }
  bool Sleep(const Context& ctx, MonoClock::duration d) override { return platform::Sleep(ctx, d).has_value(); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace orbelune::platform
