#include "portmap/discover_desktop/default_route.h"

#include <gtest/gtest.h>

namespace orbelune::portmap {
namespace {

using platform::IPAddr;

constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRoute, GatewayOfTheBestDefaultRoute) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<IPAddr> want;
  };
  const Case cases[] = {
      {"one default route",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       IPAddr::V4(192, 0, 2, 1)},
      {"the lowest metric wins",
       "wlan0\t00000000\t0164A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       IPAddr::V4(192, 0, 2, 1)},
      {"a route that is down is skipped", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"a default route without a gateway is skipped", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"only a subnet route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"unreadable rows are skipped",
       "eth0\tzz\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\n",
       std::nullopt},
      {"no rows", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDefaultGatewayIPv4(std::string(kHeader) + c.rows), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orbelune::portmap
