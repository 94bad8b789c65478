#include "portmap/discover_desktop/upnp_description.h"

#include <gtest/gtest.h>

namespace orbelune::portmap {
namespace {

TEST(UpnpDescription, DeviceVersionOfTheRootDevice) {
  struct Case {
    const char* name;
    std::string doc;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"version 2",
       R"(<?xml version="1.0"?><root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>)"
       R"(<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType></device></deviceList></device></root>)",
       2},
      {"version 1 with blanks",
       "<root><device><deviceType>\n  urn:schemas-upnp-org:device:InternetGatewayDevice:1 "
       "</deviceType></device></root>",
       1},
      {"the first device type counts",
       "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
       "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>",
       std::nullopt},
      {"two-digit version", "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:10</deviceType>",
       std::nullopt},
      {"version 0", "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:0</deviceType>", std::nullopt},
      {"unterminated", "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2", std::nullopt},
      {"no device type", "<root></root>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(igdDeviceVersion(c.doc), c.want) << c.name;
}

TEST(UpnpDescription, ServiceTypesAndTypeTexts) {
  struct Case {
    const char* serviceType;
    int deviceVersion;
    const char* wantType;  // nullptr: not a WAN connection service
  };
  const Case cases[] = {
      {"urn:schemas-upnp-org:service:WANIPConnection:1", 1, "UPNP (IG1-IP1)"},
      {"urn:schemas-upnp-org:service:WANPPPConnection:1", 1, "UPNP (IG1-PPP1)"},
      {"urn:schemas-upnp-org:service:WANIPConnection:1", 2, "UPNP (IG2-IP1)"},
      {"urn:schemas-upnp-org:service:WANIPConnection:2", 2, "UPNP (IG2-IP2)"},
      {"urn:schemas-upnp-org:service:WANPPPConnection:1", 2, "UPNP (IG2-PPP1)"},
      {"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1", 2, nullptr},
      {"urn:schemas-upnp-org:service:WANIPConnection:", 1, nullptr},
      {"", 1, nullptr},
  };
  for (const auto& c : cases) {
    const auto service = parseWanServiceType(c.serviceType);
    if (c.wantType == nullptr) {
      EXPECT_FALSE(service.has_value()) << c.serviceType;
      continue;
    }
    ASSERT_TRUE(service.has_value()) << c.serviceType;
    EXPECT_EQ(upnpGatewayType(c.deviceVersion, *service), c.wantType);
  }
}

TEST(UpnpDescription, DeviceVersionFallsBackOnTheService) {
  const WanService ip1{"IP", 1};
  const WanService ip2{"IP", 2};
  const std::string v2 = "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>";
  EXPECT_EQ(upnpDeviceVersion(v2, ip1), 2);
  EXPECT_EQ(upnpDeviceVersion(std::nullopt, ip1), 1);
  EXPECT_EQ(upnpDeviceVersion(std::nullopt, ip2), 2);
  EXPECT_EQ(upnpDeviceVersion("<root></root>", ip2), 2);
}

}  // namespace
}  // namespace orbelune::portmap
