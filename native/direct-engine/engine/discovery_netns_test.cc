// STUN discovery against a real STUN server (coturn in STUN-only mode), in
// three network namespaces the test builds and removes:
//
//   client (198.51.100.2/24) --- nat (198.51.100.1/24, 203.0.113.1/24) --- stun (203.0.113.10, .11)
//
// The middle namespace routes, and for the NAT tests rewrites each new flow's
// source to 203.0.113.1 with ports handed out one after the other, as
// sequential NATs do. Nothing has a route out of the namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/srflx_candidates.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/netns.h"
#include "testing/netns_socket.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::Fail;
using platform::Status;
using platform::UDPAddr;
using testing::Netns;

constexpr uint16_t kStunPort = 3478;
constexpr uint16_t kStunAltPort = 3479;  // RFC 5780 alternate port: a further destination
constexpr uint16_t kFirstNatPort = 40000;
constexpr int kNatPorts = 16;

const UDPAddr kServerA = *UDPAddr::Parse("203.0.113.10:3478");
const UDPAddr kServerB = *UDPAddr::Parse("203.0.113.11:3478");

wire::Endpoint srflx(const std::string& address, uint16_t port) {
  return wire::Endpoint{.Type = "srflx", .Address = address, .Port = port, .Transport = "udp", .MappingProtocol = ""};
}

// nftables cannot allocate NAT ports sequentially by itself: numgen counts
// new flows (NAT rules see only a flow's first packet) and a map turns the
// count into a port. numgen used as the port directly would be byte-swapped.
std::string sequentialNatRuleset() {
  std::ostringstream map;
  for (int i = 0; i < kNatPorts; ++i) map << (i ? ", " : "") << i << " : " << (kFirstNatPort + i);
  return "table ip nat {\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"wan0\" meta l4proto udp snat ip to 203.0.113.1 : numgen inc mod " +
         std::to_string(kNatPorts) + " map { " + map.str() +
         " }\n"
         "  }\n"
         "}\n";
}

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << "needs network namespaces: " << *why;
    if (!testing::RunCommand({"turnserver", "-h"})) GTEST_SKIP() << "coturn's turnserver is not installed";
    auto st = build();
    ASSERT_TRUE(st) << st.error().Message();
  }

  Status build() {
    auto make = [](const char* prefix, std::unique_ptr<Netns>& out) -> Status {
      auto ns = Netns::Create(prefix);
      if (!ns) return Fail(ns.error());
      out = std::move(*ns);
      return platform::Ok();
    };
    for (auto [prefix, ns] : {std::pair{"ods", &stun_}, std::pair{"odn", &nat_}, std::pair{"odc", &client_}}) {
      if (auto st = make(prefix, *ns); !st) return st;
    }
    if (auto st = testing::AddVethPair(*client_, "lan1", *nat_, "lan0"); !st) return st;
    if (auto st = testing::AddVethPair(*nat_, "wan0", *stun_, "wan1"); !st) return st;
    for (auto [ns, dev, cidr] : {std::tuple{client_.get(), "lan1", "198.51.100.2/24"},
                                 std::tuple{nat_.get(), "lan0", "198.51.100.1/24"},
                                 std::tuple{nat_.get(), "wan0", "203.0.113.1/24"},
                                 std::tuple{stun_.get(), "wan1", "203.0.113.10/24"},
                                 std::tuple{stun_.get(), "wan1", "203.0.113.11/24"}}) {
      if (auto st = ns->AddAddress(dev, cidr); !st) return st;
    }
    if (auto st = client_->AddRoute("default", "198.51.100.1"); !st) return st;
    if (auto st = stun_->AddRoute("default", "203.0.113.1"); !st) return st;
    if (auto st = nat_->EnableIPv4Forwarding(); !st) return st;

    auto dir = testing::TempDir::Create("orbelune-stun");
    if (!dir) return Fail(dir.error());
    dir_ = std::move(*dir);
    if (auto st = dir_->Write("turnserver.conf", ""); !st) return st;
    auto server = testing::BackgroundProcess::Start(
        stun_->Exec({"turnserver", "-c", dir_->File("turnserver.conf"), "--stun-only", "-L", "203.0.113.10", "-L",
                     "203.0.113.11", "-p", std::to_string(kStunPort), "--no-cli", "--no-tls", "--no-dtls",
                     "--no-stdout-log", "--log-file=/dev/null", "--pidfile", dir_->File("turnserver.pid")}),
        "/dev/null");
    if (!server) return Fail(server.error());
    server_ = std::move(*server);
    if (!testing::WaitFor([this] { return stun_->UDPPortBound(kStunPort) && stun_->UDPPortBound(kStunAltPort); },
                          std::chrono::seconds(10))) {
      return Fail(platform::Error::New("STUN server did not start"));
    }
    return platform::Ok();
  }

  // An engine whose IPv4 socket lives in the client namespace.
  std::shared_ptr<Engine> clientEngine() {
    auto socket = testing::BindUDPInNetns(*client_, UDPAddr{platform::IPAddr::V4Any(), 0},
                                          platform::BindFamily::kIPv4);
    if (!socket) {
      ADD_FAILURE() << socket.error().Message();
      return nullptr;
    }
    port_ = (*socket)->LocalAddr().port;
    auto engine = NewEngine(std::shared_ptr<platform::PacketConn>(std::move(*socket)),
                            testing::MakeDescriptor(4, {srflx("198.51.100.2", port_)}));
    return engine ? *engine : nullptr;
  }

  std::vector<wire::Endpoint> discover(Engine& engine, std::vector<UDPAddr> servers) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto [found, st] = engine.DiscoverSTUN(ctx, servers);
    cancel();
    EXPECT_TRUE(st) << st.error().Message();
    return found;
  }

  // Declared in the order they are made; destroyed in reverse: the server
  // before its namespace, the namespaces before the files.
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<Netns> stun_, nat_, client_;
  std::unique_ptr<testing::BackgroundProcess> server_;
  uint16_t port_ = 0;
};

TEST_F(DiscoveryNetnsTest, RoutedClientLearnsItsOwnAddress) {
  auto engine = clientEngine();
  ASSERT_TRUE(engine);
  // Both servers see the same address and port: one candidate.
  EXPECT_EQ(discover(*engine, {kServerA, kServerB}), std::vector{srflx("198.51.100.2", port_)});
}

TEST_F(DiscoveryNetnsTest, SequentialNatPortsArePredicted) {
  ASSERT_TRUE(nat_->ApplyNftRuleset(sequentialNatRuleset()));
  auto engine = clientEngine();
  ASSERT_TRUE(engine);
  // Each server is a new flow, so each sees the next port.
  const auto observed = discover(*engine, {kServerA, kServerB});
  ASSERT_EQ(observed, (std::vector{srflx("203.0.113.1", kFirstNatPort), srflx("203.0.113.1", kFirstNatPort + 1)}));
  const auto predicted = PredictPortCandidates(observed);
  ASSERT_EQ(predicted.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(predicted[k], srflx("203.0.113.1", kFirstNatPort + 2 + k));

  // Flows to two further destinations get exactly the predicted ports.
  const UDPAddr altA{kServerA.ip, kStunAltPort};
  const UDPAddr altB{kServerB.ip, kStunAltPort};
  EXPECT_EQ(discover(*engine, {altA}), std::vector{predicted[0]});
  EXPECT_EQ(discover(*engine, {altB}), std::vector{predicted[1]});
  // A known flow keeps its mapping.
  EXPECT_EQ(discover(*engine, {kServerA}), std::vector{observed[0]});
}

}  // namespace
}  // namespace orbelune::engine
