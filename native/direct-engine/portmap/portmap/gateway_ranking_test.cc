#include "portmap/portmap/gateway_ranking.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/scripted_gateway.h"

namespace orbelune::portmap {
namespace {

using testing::ScriptedGateway;

TEST(MappingProtocol, ClassifiesTypeTexts) {
  struct Case {
    std::string type;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"PCP", "pcp"},
      {"NAT-PMP", "nat-pmp"},
      {"nat_pmp", "nat-pmp"},
      {"NATPMP", "nat-pmp"},
      {"  Nat_Pmp  ", "nat-pmp"},
      {"\tnat-pmp\n", "nat-pmp"},
      {"UPNP (IG1-IP1)", "upnp-igd"},
      {"UPNP (IG1-PPP1)", "upnp-igd"},
      {"UPNP (IG2-IP1)", "upnp-igd"},
      {"UPNP (IG2-IP2)", "upnp-igd"},
      {"UPNP (IG2-PPP1)", "upnp-igd"},
      {"igd", "upnp-igd"},
      // Substring tests in order: "pcp" wins over the others.
      {"upnp pcp", "pcp"},
      {"natpmp-igd", "nat-pmp"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"NAT PMP", std::nullopt},
      {"STUN", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mappingProtocol(c.type), c.want) << "type \"" << c.type << "\"";
  }
}

std::shared_ptr<Gateway> gw(const std::string& type) { return std::make_shared<ScriptedGateway>(type); }

TEST(RankGateways, OrdersStablyAndKeepsFirstOfEachProtocol) {
  const auto natpmp = gw("NAT-PMP");
  const auto upnpA = gw("UPNP (IG2-IP1)");
  const auto upnpB = gw("UPNP (IG1-IP1)");
  const auto pcp = gw("PCP");
  const auto pcpLate = gw("pcp");
  const auto other = gw("STUN");
  struct Case {
    const char* name;
    GatewayList in;
    GatewayList want;
  };
  const Case cases[] = {
      {"NAT-PMP, UPnP A, UPnP B", {natpmp, upnpA, upnpB}, {upnpA, natpmp}},
      {"PCP delivered last is first", {natpmp, upnpA, pcp}, {pcp, upnpA, natpmp}},
      {"first PCP discovered wins", {pcpLate, upnpB, pcp}, {pcpLate, upnpB}},
      {"unsupported dropped", {other, natpmp, other}, {natpmp}},
      {"only unsupported", {other, other}, {}},
      {"null entries dropped", {nullptr, upnpB, nullptr}, {upnpB}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rankGateways(c.in), c.want) << c.name;
  }
}

TEST(RankGateways, LeavesItsInputAlone) {
  const GatewayList in{gw("NAT-PMP"), gw("PCP")};
  const GatewayList copy = in;
  (void)rankGateways(in);
  EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace orbelune::portmap
