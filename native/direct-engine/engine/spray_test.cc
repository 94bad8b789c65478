// The port-spray search's pure parts: who takes which role, the pacing,
// the ports tried and the process's budget of extra sockets.
#include "engine/spray.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orbelune::engine {
namespace {

wire::Endpoint srflx(const std::string& address, uint16_t port) {
  return wire::Endpoint{.Type = "srflx", .Address = address, .Port = port, .Transport = "udp", .MappingProtocol = ""};
}

wire::Endpoint host(const std::string& address, uint16_t port) {
  return wire::Endpoint{.Type = "host", .Address = address, .Port = port, .Transport = "udp", .MappingProtocol = ""};
}

TEST(SprayRoleTest, OwnObservations) {
  struct Case {
    const char* name;
    std::vector<wire::Endpoint> observed;
    NatKind want;
  };
  const Case cases[] = {
      {"one port for two servers", {srflx("203.0.113.1", 4000), srflx("203.0.113.1", 4000)}, NatKind::kOnePort},
      {"one port for four servers",
       {srflx("203.0.113.1", 4000), srflx("203.0.113.1", 4000), srflx("203.0.113.1", 4000),
        srflx("203.0.113.1", 4000)},
       NatKind::kOnePort},
      {"two random ports", {srflx("203.0.113.1", 4000), srflx("203.0.113.1", 51777)}, NatKind::kRandom},
      {"three random ports",
       {srflx("203.0.113.1", 61000), srflx("203.0.113.1", 1200), srflx("203.0.113.1", 33000)},
       NatKind::kRandom},
      {"a sequence of one", {srflx("203.0.113.1", 4000), srflx("203.0.113.1", 4001)}, NatKind::kUnknown},
      {"a sequence of three", {srflx("203.0.113.1", 4000), srflx("203.0.113.1", 4003), srflx("203.0.113.1", 4006)},
       NatKind::kUnknown},
      {"a repeated port among others",
       {srflx("203.0.113.1", 4000), srflx("203.0.113.1", 9000), srflx("203.0.113.1", 4000)},
       NatKind::kUnknown},
      {"one server", {srflx("203.0.113.1", 4000)}, NatKind::kUnknown},
      {"none", {}, NatKind::kUnknown},
      {"two addresses", {srflx("203.0.113.1", 4000), srflx("203.0.113.2", 4000)}, NatKind::kUnknown},
      {"IPv6", {srflx("2001:470::1", 4000), srflx("2001:470::1", 4000)}, NatKind::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnNatKind(c.observed), c.want) << c.name;
  }
}

TEST(SprayRoleTest, PeerEndpoints) {
  struct Case {
    const char* name;
    std::vector<wire::Endpoint> published;
    NatKind want;
  };
  const Case cases[] = {
      {"one srflx beside a host", {srflx("203.0.113.2", 5000), host("192.168.1.9", 5000)}, NatKind::kOnePort},
      {"two random ports", {srflx("203.0.113.2", 5000), srflx("203.0.113.2", 40123)}, NatKind::kRandom},
      {"a sequential NAT's observed and predicted ports",
       {srflx("203.0.113.2", 50002), srflx("203.0.113.2", 50003), srflx("203.0.113.2", 50004),
        srflx("203.0.113.2", 50005), srflx("203.0.113.2", 50006), srflx("203.0.113.2", 50007)},
       NatKind::kUnknown},
      {"ports in no order but one step", {srflx("203.0.113.2", 50004), srflx("203.0.113.2", 50002),
                                          srflx("203.0.113.2", 50003)},
       NatKind::kUnknown},
      {"no srflx", {host("192.168.1.9", 5000)}, NatKind::kUnknown},
      {"two public addresses", {srflx("203.0.113.2", 5000), srflx("203.0.113.3", 5000)}, NatKind::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerNatKind(c.published), c.want) << c.name;
  }
}

TEST(SprayRoleTest, RolesFollowBothKinds) {
  EXPECT_EQ(DecideSprayRole(NatKind::kRandom, NatKind::kOnePort), SprayRole::kHard);
  EXPECT_EQ(DecideSprayRole(NatKind::kOnePort, NatKind::kRandom), SprayRole::kEasy);
  // Both random: about 65,000 tries a side; none.
  EXPECT_EQ(DecideSprayRole(NatKind::kRandom, NatKind::kRandom), SprayRole::kNone);
  EXPECT_EQ(DecideSprayRole(NatKind::kOnePort, NatKind::kOnePort), SprayRole::kNone);
  EXPECT_EQ(DecideSprayRole(NatKind::kUnknown, NatKind::kRandom), SprayRole::kNone);
  EXPECT_EQ(DecideSprayRole(NatKind::kRandom, NatKind::kUnknown), SprayRole::kNone);
}

TEST(SprayPacingTest, TheEasySearchLastsAFewSecondsAtMost) {
  platform::Millis total{0};
  for (size_t i = 0; i < kMaxEasySprayProbes; ++i) total += easySprayGap(i);
  // About one second for the first half (98% with 256 mappings), about
  // three in all: within the dense start of the train and well before its
  // end.
  platform::Millis firstHalf{0};
  for (size_t i = 0; i < kMaxEasySprayProbes / 2; ++i) firstHalf += easySprayGap(i);
  EXPECT_EQ(firstHalf, platform::Millis(1024));
  EXPECT_EQ(total, platform::Millis(3072));
  // No faster than 1,000 a second anywhere.
  for (size_t i = 0; i < kMaxEasySprayProbes; ++i) ASSERT_GE(easySprayGap(i), platform::Millis(1)) << i;
}

TEST(SprayPortsTest, DistinctPortsAboveTheServicesRange) {
  auto ports = randomSprayPorts(kMaxEasySprayProbes);
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), kMaxEasySprayProbes);
  const std::set<uint16_t> distinct(ports->begin(), ports->end());
  EXPECT_EQ(distinct.size(), kMaxEasySprayProbes);
  EXPECT_GE(*distinct.begin(), kLowestSprayPort);
  // Spread over the range, not a run: a tenth of the draws in each tenth,
  // give or take.
  size_t low = 0;
  for (uint16_t p : *ports) low += p < kLowestSprayPort + (65536 - kLowestSprayPort) / 10 ? 1 : 0;
  EXPECT_GT(low, kMaxEasySprayProbes / 20);
  EXPECT_LT(low, kMaxEasySprayProbes / 5);
  // The whole range, when asked, and never more.
  auto all = randomSprayPorts(100'000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 65536u - kLowestSprayPort);
}

TEST(SprayBudgetTest, ExtraSocketsAreBoundedPerProcess) {
  const size_t first = acquireSpraySockets(200);
  ASSERT_EQ(first, 200u);
  // A second search at the same time gets what is left, a third nothing.
  EXPECT_EQ(acquireSpraySockets(200), kMaxSpraySockets - 200);
  EXPECT_EQ(acquireSpraySockets(1), 0u);
  releaseSpraySockets(kMaxSpraySockets);
  EXPECT_EQ(acquireSpraySockets(kMaxSpraySockets), kMaxSpraySockets);
  releaseSpraySockets(kMaxSpraySockets);
}

}  // namespace
}  // namespace orbelune::engine
