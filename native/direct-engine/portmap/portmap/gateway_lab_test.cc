// The built-in discovery and the three gateway clients against a real
// gateway daemon, in namespaces this test makes (see testing/gateway_lab.h).
// The client side runs in the lab's client namespace as a separate program,
// so this test process itself never leaves the machine's namespace.
#include "testing/gateway_lab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/process.h"

namespace orbelune::portmap {
namespace {

using testing::EngineProcess;
using testing::GatewayLab;
using testing::GatewayLabOptions;
using namespace std::chrono_literals;

constexpr auto kLineWait = 10s;

std::string labClientProgram() {
  const char* dir = std::getenv("ORBELUNE_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/portmap_lab_client";
}

// Starts the lab, or says why the test must skip.
std::unique_ptr<GatewayLab> startLab(GatewayLabOptions options, std::string& skip) {
  if (auto why = testing::NetnsUnavailable()) {
    skip = *why;
    return nullptr;
  }
  for (const char* tool : {"miniupnpd", "turnserver", "nft"}) {
    auto found = testing::RunCommand({"sh", "-c", std::string("command -v ") + tool});
    if (!found || found->status != 0) {
      skip = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  auto lab = GatewayLab::Start(options);
  if (!lab) {
    ADD_FAILURE() << lab.error().Message();
    return nullptr;
  }
  return std::move(*lab);
}

#define START_LAB(var, options)                        \
  std::string skip_##var;                              \
  auto var = startLab(options, skip_##var);            \
  if (!skip_##var.empty()) GTEST_SKIP() << skip_##var; \
  ASSERT_NE(var, nullptr)

std::unique_ptr<EngineProcess> startClient(const testing::Netns& ns, const std::string& protocols,
                                           const std::string& mode) {
  EngineProcess::Options o;
  o.program = labClientProgram();
  o.prefix = ns.Exec({});
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ORBELUNE_LAB_PROTOCOLS=" + protocols};
  if (mode != "map") {
    // The mode is the program's one argument.
    o.prefix.push_back(o.program);
    o.program = mode;
  }
  auto p = EngineProcess::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The Type of every gateway the built-in discovery finds in the lab.
std::vector<std::string> discoveredTypes(const GatewayLab& lab, const std::string& protocols) {
  auto client = startClient(lab.Client(), protocols, "discover");
  if (!client) return {};
  const auto outcome = client->Finish(kLineWait);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.err, "");  // the engine's code never writes to standard error
  std::vector<std::string> types;
  std::istringstream in(outcome.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("gateway ")) types.push_back(line.substr(8));
  }
  EXPECT_NE(outcome.out.find("end"), std::string::npos) << outcome.out;
  return types;
}

// Maps through the lab, checks the endpoint, the gateway's forward and a
// datagram from the internet side, closes, and checks the forward is gone.
void mapForwardAndClose(const GatewayLab& lab, const std::string& protocols, const std::string& wantProtocol) {
  SCOPED_TRACE("protocols " + protocols);
  auto client = startClient(lab.Client(), protocols, "map");
  ASSERT_NE(client, nullptr);
  auto line = client->ReadLine(kLineWait);
  ASSERT_TRUE(line.has_value()) << line.error().Message() << "\n" << lab.DaemonLog();
  const auto f = words(*line);
  ASSERT_EQ(f.size(), 7u) << *line;
  ASSERT_EQ(f[0], "mapped") << *line;
  EXPECT_EQ(f[1], "port-map");
  EXPECT_EQ(f[2], GatewayLab::kRouterWANAddress);
  EXPECT_EQ(f[4], "udp");
  EXPECT_EQ(f[5], wantProtocol);
  const std::string external = f[3];
  const std::string internal = f[6];

  auto forwards = lab.UDPForwards();
  ASSERT_TRUE(forwards.has_value()) << forwards.error().Message();
  const auto port = static_cast<uint16_t>(std::stoul(external));
  ASSERT_TRUE(forwards->contains(port)) << "no forward for " << external;
  EXPECT_EQ(forwards->at(port), std::string(GatewayLab::kClientAddress) + ":" + internal);

  const std::string payload = "hello-" + wantProtocol;
  auto sent = testing::RunChecked(
      lab.Internet().Exec({labClientProgram(), "send", GatewayLab::kRouterWANAddress, external, payload}));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_TRUE(client->WriteLine("recv").has_value());
  auto received = client->ReadLine(kLineWait);
  ASSERT_TRUE(received.has_value()) << received.error().Message();
  const auto r = words(*received);
  ASSERT_EQ(r.size(), 3u) << *received;
  EXPECT_EQ(r[0], "received");
  EXPECT_EQ(r[1], payload);
  EXPECT_TRUE(r[2].starts_with(std::string(GatewayLab::kInternetAddress) + ":")) << r[2];

  ASSERT_TRUE(client->WriteLine("close").has_value());
  auto closed = client->ReadLine(kLineWait);
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_EQ(*closed, "closed ok");
  const auto outcome = client->Finish(kLineWait);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");

  forwards = lab.UDPForwards();
  ASSERT_TRUE(forwards.has_value()) << forwards.error().Message();
  EXPECT_FALSE(forwards->contains(port)) << "forward for " << external << " left behind";
}

TEST(GatewayLab, EachProtocolMapsForwardsAndDeletes) {
  START_LAB(lab, GatewayLabOptions{});
  for (const char* protocol : {"pcp", "nat-pmp", "upnp-igd"}) mapForwardAndClose(*lab, protocol, protocol);
}

TEST(GatewayLab, WithEveryProtocolOnPCPIsUsed) {
  START_LAB(lab, GatewayLabOptions{});
  const auto types = discoveredTypes(*lab, "all");
  EXPECT_EQ(types.size(), 3u);
  for (const char* want : {"PCP", "NAT-PMP", "UPNP (IG2-IP2)"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), want), types.end()) << want;
  }
  mapForwardAndClose(*lab, "all", "pcp");
}

TEST(GatewayLab, IGDVersion1) {
  START_LAB(lab, (GatewayLabOptions{.upnp = true, .natpmp = false, .igdV1 = true}));
  EXPECT_EQ(discoveredTypes(*lab, "upnp-igd"), std::vector<std::string>{"UPNP (IG1-IP1)"});
  mapForwardAndClose(*lab, "upnp-igd", "upnp-igd");
}

TEST(GatewayLab, WithoutUPnPPCPIsUsed) {
  START_LAB(lab, (GatewayLabOptions{.upnp = false, .natpmp = true}));
  const auto types = discoveredTypes(*lab, "all");
  EXPECT_EQ(types.size(), 2u);
  mapForwardAndClose(*lab, "all", "pcp");
}

// A namespace with loopback only: no gateway, no route. Every protocol gives
// up within the search window, quietly.
TEST(GatewayLab, NothingToFind) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto ns = testing::Netns::Create("gn");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  auto client = startClient(**ns, "all", "map");
  ASSERT_NE(client, nullptr);
  auto line = client->ReadLine(kLineWait);
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  EXPECT_EQ(*line, "error native-direct: no supported gateway found");
  const auto outcome = client->Finish(kLineWait);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.err, "");
}

TEST(GatewayLab, WithoutNatPmpAndPCPUPnPIsUsed) {
  START_LAB(lab, (GatewayLabOptions{.upnp = true, .natpmp = false}));
  EXPECT_EQ(discoveredTypes(*lab, "all"), std::vector<std::string>{"UPNP (IG2-IP2)"});
  mapForwardAndClose(*lab, "all", "upnp-igd");
}

}  // namespace
}  // namespace orbelune::portmap
