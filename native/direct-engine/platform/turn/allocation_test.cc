#include "platform/turn/allocation.h"

#include <gtest/gtest.h>

namespace orbelune::platform::turn {
namespace {

using namespace std::chrono_literals;

UDPAddr addr(const char* text) { return UDPAddr::Parse(text).value(); }
IPAddr ip(const char* text) { return IPAddr::Parse(text).value(); }

const MonoTime t0 = MonoTime() + 1000s;

Allocation newAllocation(MonoTime expires = t0 + 600s) {
  RelayAllocation relay;
  relay.relayed = addr("192.0.2.10:50000");
  return Allocation(Allocation::Fixed{addr("127.0.0.1:40000"), relay, "user", {}}, expires);
}

TEST(TurnAllocationTest, PermissionsExpireAndMatchMappedForms) {
  Allocation a = newAllocation();
  EXPECT_FALSE(a.IsPermitted(ip("198.51.100.1"), t0));
  ASSERT_TRUE(a.Permit(ip("198.51.100.1"), t0 + 300s));
  EXPECT_TRUE(a.IsPermitted(ip("198.51.100.1"), t0 + 299s));
  EXPECT_TRUE(a.IsPermitted(ip("::ffff:198.51.100.1"), t0));
  EXPECT_FALSE(a.IsPermitted(ip("198.51.100.2"), t0));
  EXPECT_FALSE(a.IsPermitted(ip("198.51.100.1"), t0 + 300s)) << "expired at its expiry";
  // Refreshing moves the expiry; the allocation's own end ends everything.
  ASSERT_TRUE(a.Permit(ip("::ffff:198.51.100.1"), t0 + 900s));
  EXPECT_TRUE(a.IsPermitted(ip("198.51.100.1"), t0 + 599s));
  EXPECT_FALSE(a.IsPermitted(ip("198.51.100.1"), t0 + 600s));
  a.Refresh(t0 + 700s);
  EXPECT_TRUE(a.IsPermitted(ip("198.51.100.1"), t0 + 600s));
}

TEST(TurnAllocationTest, ChannelRebindingRules) {
  const UDPAddr peerA = addr("198.51.100.1:5000");
  const UDPAddr peerB = addr("198.51.100.2:5000");
  const auto quarantine = 300s;
  Allocation a = newAllocation(t0 + 3600s);
  ASSERT_TRUE(a.Permit(peerA.ip, t0 + 3600s));
  ASSERT_TRUE(a.Permit(peerB.ip, t0 + 3600s));

  struct Step {
    const char* name;
    uint16_t number;
    UDPAddr peer;
    MonoClock::duration at;
    BindOutcome want;
  };
  const Step steps[] = {
      {"new binding", 0x4000, peerA, 0s, BindOutcome::kBound},
      {"refresh of the same binding", 0x4000, peerA, 100s, BindOutcome::kBound},  // now expires at 700 s
      {"number taken by another peer", 0x4000, peerB, 200s, BindOutcome::kConflict},
      {"peer taken by another number", 0x4001, peerA, 200s, BindOutcome::kConflict},
      {"number still quarantined after expiry", 0x4000, peerB, 800s, BindOutcome::kConflict},
      {"peer still quarantined after expiry", 0x4002, peerA, 999s, BindOutcome::kConflict},
      {"number free after quarantine", 0x4000, peerB, 1000s, BindOutcome::kBound},
      {"peer free after quarantine", 0x4001, peerA, 1000s, BindOutcome::kBound},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(a.BindChannel(s.number, s.peer, t0 + s.at, t0 + s.at + 600s, quarantine), s.want) << s.name;
  }
  EXPECT_EQ(a.ChannelPeer(0x4000, t0 + 1000s), peerB);
  EXPECT_EQ(a.ChannelPeer(0x4001, t0 + 1000s), peerA);
  EXPECT_EQ(a.ChannelPeer(0x4002, t0 + 1000s), std::nullopt);
  EXPECT_EQ(a.ChannelPeer(0x4000, t0 + 1600s), std::nullopt) << "expired binding";
}

TEST(TurnAllocationTest, InboundRouteNeedsPermissionAndPrefersChannel) {
  const UDPAddr peer = addr("198.51.100.1:5000");
  Allocation a = newAllocation();
  EXPECT_FALSE(a.Route(peer, t0).permitted);
  ASSERT_TRUE(a.Permit(peer.ip, t0 + 300s));
  InboundRoute r = a.Route(peer, t0);
  EXPECT_TRUE(r.permitted);
  EXPECT_FALSE(r.channel.has_value());
  ASSERT_EQ(a.BindChannel(0x4abc, peer, t0, t0 + 100s, 50s), BindOutcome::kBound);
  EXPECT_EQ(a.Route(addr("[::ffff:198.51.100.1]:5000"), t0).channel, 0x4abc);
  EXPECT_FALSE(a.Route(addr("198.51.100.1:5001"), t0).channel.has_value()) << "other port: Data indication";
  EXPECT_FALSE(a.Route(peer, t0 + 100s).channel.has_value()) << "expired channel";
  // The channel outlives the permission: nothing flows either way.
  EXPECT_FALSE(a.Route(peer, t0 + 300s).permitted);
  a.Prune(t0 + 300s, 50s);
  EXPECT_EQ(a.BindChannel(0x4000, peer, t0 + 300s, t0 + 400s, 50s), BindOutcome::kBound)
      << "pruned binding no longer reserves the peer";
}

TEST(TurnAllocationTest, PermissionTableIsBounded) {
  Allocation a = newAllocation();
  for (size_t i = 0; i < kMaxPermissions; ++i) {
    ASSERT_TRUE(a.Permit(IPAddr::V4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), t0 + 1s));
  }
  EXPECT_FALSE(a.Permit(ip("198.51.100.1"), t0 + 1s));
  EXPECT_TRUE(a.Permit(ip("10.0.0.0"), t0 + 2s)) << "a refresh needs no room";
}

}  // namespace
}  // namespace orbelune::platform::turn
