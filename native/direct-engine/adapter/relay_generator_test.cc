// The relay-address generator: readiness, one allocation ever, the family
// rule, and probe answering from the hand-off on.
#include "adapter/relay_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "adapter/errors.h"
#include "adapter/restricted_packet_conn.h"
#include "testing/memory_packet_conn.h"
#include "testing/test_values.h"

namespace orbelune::adapter {
namespace {

using platform::IPAddr;
using platform::Is;
using platform::MonoClock;
using platform::UDPAddr;

const UDPAddr kPeer = addr("127.0.0.1", 5000);
const UDPAddr kAdvertised = addr("198.51.100.4", 4000);

TEST(RelayGeneratorTest, ValidateNamesWhatIsMissingOrUnusable) {
  auto net = testing::MemoryNetwork::New();
  std::shared_ptr<platform::PacketConn> conn = net->Bind(addr("0.0.0.0", 4000));
  struct Case {
    const char* name;
    std::shared_ptr<platform::PacketConn> conn;
    UDPAddr peer;
    UDPAddr advertised;
    const platform::Error* want;  // nullptr: valid
  } cases[] = {
      {"valid", conn, kPeer, kAdvertised, nullptr},
      {"no socket", nullptr, kPeer, kAdvertised, &ErrSelectedConnMissing()},
      {"peer without IP", conn, UDPAddr{IPAddr(), 5000}, kAdvertised, &ErrSelectedConnMissing()},
      {"peer port 0", conn, addr("127.0.0.1", 0), kAdvertised, &ErrSelectedConnMissing()},
      {"advertised without IP", conn, kPeer, UDPAddr{IPAddr(), 4000}, &ErrSelectedConnMissing()},
      {"advertised port 0", conn, kPeer, addr("198.51.100.4", 0), &ErrSelectedConnMissing()},
      {"advertised 0.0.0.0", conn, kPeer, addr("0.0.0.0", 4000), &ErrRelayAdvertisementNotUnicast()},
      {"advertised ::", conn, kPeer, addr("::", 4000), &ErrRelayAdvertisementNotUnicast()},
      {"advertised IPv4 multicast", conn, kPeer, addr("224.0.0.9", 4000), &ErrRelayAdvertisementNotUnicast()},
      {"advertised IPv6 multicast", conn, kPeer, addr("ff02::1", 4000), &ErrRelayAdvertisementNotUnicast()},
  };
  for (const Case& c : cases) {
    DirectRelayGenerator g(c.conn, c.peer, c.advertised);
    auto st = g.Validate();
    auto alloc = g.AllocatePacketConn("udp4", 0);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name;
      EXPECT_TRUE(alloc) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    ASSERT_FALSE(alloc) << c.name;
    EXPECT_TRUE(Is(alloc.error(), *c.want)) << c.name;
  }
}

TEST(RelayGeneratorTest, FamilyFollowsTheSocketsBoundAddress) {
  auto net = testing::MemoryNetwork::New();
  struct Case {
    const char* bound;
    bool udp4;
    bool udp6;
  } cases[] = {
      {"127.0.0.1", true, false}, {"0.0.0.0", true, true},       {"::", true, true},
      {"::1", false, true},       {"::ffff:127.0.0.1", true, false}, {"2001:db8::2", false, true},
  };
  uint16_t port = 4000;
  for (const Case& c : cases) {
    auto conn = net->Bind(addr(c.bound, port++));
    EXPECT_EQ(packetConnFamilyMatches(conn.get(), "udp4"), c.udp4) << c.bound;
    EXPECT_EQ(packetConnFamilyMatches(conn.get(), "udp6"), c.udp6) << c.bound;
    // The network must name its family.
    for (const char* network : {"udp", "tcp4", "udp46", ""}) {
      EXPECT_FALSE(packetConnFamilyMatches(conn.get(), network)) << c.bound << " " << network;
    }
  }
  EXPECT_FALSE(packetConnFamilyMatches(nullptr, "udp4"));
}

TEST(RelayGeneratorTest, GrantsOneAllocationEverAndRefusalsDoNotCount) {
  auto net = testing::MemoryNetwork::New();
  auto direct = net->Bind(addr("127.0.0.1", 4000));
  DirectRelayGenerator g(direct, kPeer, kAdvertised);

  // A refused family leaves the one allocation available.
  auto wrongFamily = g.AllocatePacketConn("udp6", 0);
  ASSERT_FALSE(wrongFamily);
  EXPECT_TRUE(Is(wrongFamily.error(), ErrAllocationFamilyMismatch()));
  auto plainUDP = g.AllocatePacketConn("udp", 0);
  ASSERT_FALSE(plainUDP);
  EXPECT_TRUE(Is(plainUDP.error(), ErrAllocationFamilyMismatch()));

  auto first = g.AllocatePacketConn("udp4", 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->relayed, kAdvertised);
  EXPECT_TRUE(first->inboundFilter);  // what the relay hears is confined to the peer
  // The relay socket is confined to the peer.
  auto offPeer = first->conn->WriteTo(bytes("x"), addr("127.0.0.1", 5001));
  ASSERT_FALSE(offPeer);
  EXPECT_TRUE(Is(offPeer.error(), ErrPeerNotSelected()));

  // Released or not, there is no second one.
  auto second = g.AllocatePacketConn("udp4", 0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrOneAllocationOnly()));
  ASSERT_TRUE(first->conn->Close());
  auto afterRelease = g.AllocatePacketConn("udp4", 0);
  ASSERT_FALSE(afterRelease);
  EXPECT_TRUE(Is(afterRelease.error(), ErrOneAllocationOnly()));
}

// Before the allocation the peer's view of the socket may replace the
// advertised address in the same form; after it, the client keeps what it was told.
TEST(RelayGeneratorTest, ReadvertisesWhatThePeerSeesUntilTheAllocation) {
  struct TestCase {
    const char* name;
    UDPAddr seen;
    bool taken;
  };
  const std::vector<TestCase> cases = {
      {"another port of the same address", addr("198.51.100.4", 4002), true},
      {"the same address and port", kAdvertised, true},
      {"another address (a host candidate seen at the NAT's)", addr("203.0.113.5", 4002), true},
      {"another family", addr("2001:db8::5", 4002), false},
      {"the unspecified address", addr("0.0.0.0", 4002), false},
      {"the IPv4-mapped form of the address", addr("::ffff:198.51.100.4", 4002), false},
      {"port 0", addr("198.51.100.4", 0), false},
      {"no address", UDPAddr{IPAddr(), 4002}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = testing::MemoryNetwork::New();
    DirectRelayGenerator g(net->Bind(addr("127.0.0.1", 4000)), kPeer, kAdvertised);
    EXPECT_EQ(g.readvertise(c.seen), c.taken);
    auto granted = g.AllocatePacketConn("udp4", 0);
    ASSERT_TRUE(granted) << granted.error().Message();
    EXPECT_EQ(granted->relayed, c.taken ? c.seen : kAdvertised);
    EXPECT_FALSE(g.readvertise(addr("198.51.100.4", 4009)));
  }
}

// Probe answering: "probe..." datagrams are requests the fake engine answers
// with "answer"; everything else is relay payload.
class ProbeAnsweringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    direct_ = net_->Bind(addr("127.0.0.1", 4000));
    peer_ = net_->Bind(kPeer);
    other_ = net_->Bind(addr("127.0.0.1", 5001));
    generator_ = std::make_shared<DirectRelayGenerator>(
        direct_, kPeer, kAdvertised,
        PeerHooks{.answer = [this](std::span<const uint8_t> d, const UDPAddr& source, platform::PacketConn& conn) {
          if (std::string(d.begin(), d.end()).rfind("probe", 0) != 0) return false;
          ++answered_;
          (void)conn.WriteTo(bytes("answer"), source);
          return true;
        }});
  }

  // The next datagram at `conn`, or nothing within a short bound.
  static std::optional<std::string> next(platform::PacketConn& conn, std::chrono::milliseconds bound) {
    (void)conn.SetReadDeadline(MonoClock::now() + bound);
    std::vector<uint8_t> buf(64);
    auto got = conn.ReadFrom(buf);
    if (!got) return std::nullopt;
    return std::string(buf.begin(), buf.begin() + got->n);
  }

  std::shared_ptr<testing::MemoryNetwork> net_ = testing::MemoryNetwork::New();
  std::shared_ptr<testing::MemoryPacketConn> direct_, peer_, other_;
  std::atomic<int> answered_{0};
  std::shared_ptr<DirectRelayGenerator> generator_;
};

TEST_F(ProbeAnsweringTest, AnswersThePeerUntilTheAllocationThenInLine) {
  ASSERT_TRUE(generator_->answerProbesUntilAllocated());
  // Before the allocation: requests are answered whoever sends them (the
  // engine judges them by their capability: the peer's NAT may send them
  // from any port), and the rest of the window is dropped.
  ASSERT_TRUE(other_->WriteTo(bytes("probe from another flow"), direct_->LocalAddr()));
  ASSERT_TRUE(peer_->WriteTo(bytes("early data"), direct_->LocalAddr()));
  ASSERT_TRUE(peer_->WriteTo(bytes("probe 1"), direct_->LocalAddr()));
  EXPECT_EQ(next(*other_, std::chrono::seconds(5)), "answer");
  EXPECT_EQ(next(*peer_, std::chrono::seconds(5)), "answer");

  auto alloc = generator_->AllocatePacketConn("udp4", 0);
  ASSERT_TRUE(alloc) << alloc.error().Message();
  EXPECT_EQ(answered_.load(), 2);

  // From now on only the relay reads, with no deadline left behind; its
  // inbound filter answers requests and passes only the rest on.
  ASSERT_TRUE(alloc->inboundFilter);
  ASSERT_TRUE(other_->WriteTo(bytes("probe 2"), direct_->LocalAddr()));
  ASSERT_TRUE(peer_->WriteTo(bytes("probe 3"), direct_->LocalAddr()));
  ASSERT_TRUE(peer_->WriteTo(bytes("payload"), direct_->LocalAddr()));
  std::vector<uint8_t> buf(64);
  std::vector<std::string> passed;
  for (int i = 0; i < 3; ++i) {
    auto got = alloc->conn->ReadFrom(buf);
    ASSERT_TRUE(got) << got.error().Message();
    UDPAddr source = got->source;
    if (!alloc->inboundFilter(std::span<const uint8_t>(buf.data(), got->n), source)) {
      passed.emplace_back(buf.begin(), buf.begin() + got->n);
    }
  }
  EXPECT_EQ(passed, (std::vector<std::string>{"payload"}));
  EXPECT_EQ(next(*other_, std::chrono::seconds(5)), "answer");
  EXPECT_EQ(next(*peer_, std::chrono::seconds(5)), "answer");
  EXPECT_EQ(answered_.load(), 4);

  // Once allocated, nothing starts another reader.
  ASSERT_TRUE(generator_->answerProbesUntilAllocated());
  ASSERT_TRUE(peer_->WriteTo(bytes("late"), direct_->LocalAddr()));
  auto got = alloc->conn->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "late");
}

TEST_F(ProbeAnsweringTest, StopsWhenTheSocketCloses) {
  ASSERT_TRUE(generator_->answerProbesUntilAllocated());
  ASSERT_TRUE(direct_->Close());
  generator_->stopAnswering();  // returns: the reader saw the close
  generator_->stopAnswering();
}

}  // namespace
}  // namespace orbelune::adapter
