#include "platform/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace orbelune::platform {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(ClockTest, UnixMillisMapsOntoTheMonotonicClock) {
  const MonoTime before = MonoClock::now();
  const MonoTime inAMinute = MonoFromUnixMillis(UnixMillis() + 60'000);
  const MonoTime after = MonoClock::now();
  // Generous margins: only the direction and rough size matter here.
  EXPECT_GT(inAMinute, before + seconds(30));
  EXPECT_LT(inAMinute, after + seconds(90));
  EXPECT_LT(MonoFromUnixMillis(UnixMillis() - 60'000), after);
  // Unix milliseconds since 2020 at least.
  EXPECT_GT(UnixMillis(), int64_t{1'577'836'800'000});
}

TEST(ClockTest, ExtremeTimesSaturateInsteadOfOverflowing) {
  const MonoTime now = MonoClock::now();
  EXPECT_GT(MonoFromUnixMillis(std::numeric_limits<int64_t>::max()), now + hours(24 * 365 * 50));
  EXPECT_LT(MonoFromUnixMillis(std::numeric_limits<int64_t>::min()), now - hours(24 * 365 * 50));
  EXPECT_LT(MonoFromUnixMillis(0), now);
}

}  // namespace
}  // namespace orbelune::platform
