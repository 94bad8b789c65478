#include "portmap/portmap/manager_clock.h"

#include "platform/clock.h"

namespace orbelune::portmap {

namespace {

class systemClock final : public ManagerClock {
 public:
  int64_t NowUnixMillis() override { return platform::UnixMillis(); }
  bool Wait(const platform::Context& ctx, std::chrono::nanoseconds d) override {
    return platform::Sleep(ctx, d).has_value();
  }
};

}  // namespace

std::shared_ptr<ManagerClock> SystemManagerClock() {
  static const std::shared_ptr<ManagerClock> clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace orbelune::portmap
