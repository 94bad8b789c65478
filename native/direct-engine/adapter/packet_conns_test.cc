// The relay's confinement to the peer (the inbound filter, the send-only
// wrapper), and a close that happens once whoever comes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/errors.h"
#include "adapter/relay_generator.h"
#include "adapter/restricted_packet_conn.h"
#include "adapter/shared_packet_conn.h"
#include "testing/memory_packet_conn.h"
#include "testing/test_values.h"

namespace orbelune::adapter {
namespace {

using platform::IPAddr;
using platform::Is;
using platform::MonoClock;
using platform::UDPAddr;

TEST(SameUDPAddrTest, ComparesIPAndPortWithMappedIPv4Equal) {
  struct Case {
    const char* name;
    UDPAddr a;
    UDPAddr peer;
    bool want;
  } cases[] = {
      {"same IPv4", addr("127.0.0.1", 5000), addr("127.0.0.1", 5000), true},
      {"mapped sender, IPv4 peer", addr("::ffff:127.0.0.1", 5000), addr("127.0.0.1", 5000), true},
      {"IPv4 sender, mapped peer", addr("198.51.100.7", 9), addr("::ffff:198.51.100.7", 9), true},
      {"same IPv6", addr("2001:db8::1", 7), addr("2001:db8::1", 7), true},
      {"other port", addr("127.0.0.1", 5001), addr("127.0.0.1", 5000), false},
      {"other IP", addr("127.0.0.2", 5000), addr("127.0.0.1", 5000), false},
      {"IPv6 that only ends like the IPv4", addr("::127.0.0.1", 5000), addr("127.0.0.1", 5000), false},
      {"sender without IP", UDPAddr{IPAddr(), 5000}, addr("127.0.0.1", 5000), false},
      {"peer without IP", addr("127.0.0.1", 5000), UDPAddr{IPAddr(), 5000}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameUDPAddr(c.a, c.peer), c.want) << c.name;
}

class RestrictedPacketConnTest : public ::testing::Test {
 protected:
  // Both sockets sit on one in-memory network, and gtest builds a new fixture for each test, so no
  // datagram left over from one test can reach the next.
  void SetUp() override {
    direct_ = net_->Bind(addr("127.0.0.1", 4000));
    peer_ = net_->Bind(addr("127.0.0.1", 5000));
  }

  // The next datagram at the peer, or nothing within a short bound.
  std::optional<std::string> peerReceives() {
    (void)peer_->SetReadDeadline(MonoClock::now() + std::chrono::milliseconds(100));
    std::vector<uint8_t> buf(64);
    auto got = peer_->ReadFrom(buf);
    // Any read error counts as silence, the passed deadline included, so expecting nothing costs a
    // test the full 100 ms wait.
    if (!got) return std::nullopt;
    return std::string(buf.begin(), buf.begin() + got->n);
  }

  std::shared_ptr<testing::MemoryNetwork> net_ = testing::MemoryNetwork::New();
  std::shared_ptr<testing::MemoryPacketConn> direct_;
  std::shared_ptr<testing::MemoryPacketConn> peer_;
};

// Calls the filter directly, without a relay around it. The filter returns true when the datagram
// goes no further and false when it passes, and it may rewrite the source it is given.
TEST_F(RestrictedPacketConnTest, InboundFilterHearsThePeerAndItsProvenFlowsAsThePeer) {
  // The peer's NAT maps every destination apart: its relay traffic arrives
  // from the port its probes to us left by. Probe requests are answered
  // whoever sends them (the engine judges them by their capability).
  const UDPAddr peer = peer_->LocalAddr();
  std::vector<std::string> answered;
  auto filter = peerInboundFilter(
      PeerHooks{.answer =
                    [&](std::span<const uint8_t> d, const UDPAddr&, platform::PacketConn& conn) {
                      const std::string text(d.begin(), d.end());
                      // Searching from position 0 makes this a prefix test. The case names double
                      // as payloads, so their wording matters: "proven flow" shares only "pro"
                      // with "probe" and is left to the address checks.
                      if (text.rfind("probe", 0) != 0) return false;
                      answered.push_back(text);
                      return conn.WriteTo(bytes("answer"), peer).has_value();
                    },
                .isPeerFlow = [](const UDPAddr& a) { return a == addr("127.0.0.1", 6000) || a == addr("127.0.0.2", 6001); }},
      peer, direct_);
  const struct {
    const char* text;
    UDPAddr from;
    bool passes;
  } cases[] = {
      {"exact", addr("127.0.0.1", 5000), true},
      {"mapped", addr("::ffff:127.0.0.1", 5000), true},
      {"proven flow", addr("127.0.0.1", 6000), true},
      {"proven flow, mapped", addr("::ffff:127.0.0.1", 6000), true},
      {"unproven port", addr("127.0.0.1", 6002), false},
      {"other port", addr("127.0.0.1", 5001), false},
      {"proven flow of another IP", addr("127.0.0.2", 6001), false},
      {"stranger", addr("198.51.100.1", 5000), false},
      {"no IP", UDPAddr{IPAddr(), 5000}, false},
      {"probe from a stranger", addr("198.51.100.1", 7), false},
      {"probe from the peer", addr("127.0.0.1", 5000), false},
  };
  for (const auto& c : cases) {
    UDPAddr source = c.from;
    const std::vector<uint8_t> d = bytes(c.text);
    const bool dropped = filter(d, source);
    // An answered probe and a refused stranger both return true here; only the `answered` list
    // below tells them apart.
    EXPECT_EQ(!dropped, c.passes) << c.text;
    if (c.passes) {
      EXPECT_TRUE(sameUDPAddr(source, peer)) << c.text << " is heard as the peer";
    }
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"probe from a stranger", "probe from the peer"}));
  EXPECT_EQ(peerReceives(), "answer");
  EXPECT_EQ(peerReceives(), "answer");
}

TEST_F(RestrictedPacketConnTest, SendsOnlyToThePeer) {
  RestrictedPacketConn conn(direct_, peer_->LocalAddr());
  auto refused = conn.WriteTo(bytes("x"), addr("127.0.0.1", 5001));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrPeerNotSelected()));
  EXPECT_FALSE(conn.WriteTo(bytes("x"), addr("127.0.0.2", 5000)));
  // The two refused writes were aimed at another port and another IP. Silence at the peer shows
  // that they were not redirected to it either, and reading before the accepted write keeps a
  // stray "x" apart from "hello".
  EXPECT_FALSE(peerReceives());

  ASSERT_TRUE(conn.WriteTo(bytes("hello"), addr("127.0.0.1", 5000)));
  EXPECT_EQ(peerReceives(), "hello");
}

TEST_F(RestrictedPacketConnTest, BatchesSendOnlyToThePeer) {
  RestrictedPacketConn conn(direct_, peer_->LocalAddr());
  // Writes go to the peer up to the first other destination.
  const std::vector<uint8_t> one = bytes("one"), two = bytes("two"), x = bytes("x"), three = bytes("three");
  const std::vector<platform::WriteMessage> out = {
      {one, addr("127.0.0.1", 5000)},
      {two, addr("127.0.0.1", 5000)},
      {x, addr("127.0.0.1", 6000)},
      {three, addr("127.0.0.1", 5000)},
  };
  // A batch that is stopped midway reports how many messages went out, here "one" and "two", and
  // not an error. An error would turn into 0 through value_or and fail the comparison.
  EXPECT_EQ(conn.WriteBatch(out).value_or(0), 2u);
  // This span starts at "x", so nothing can be sent before the refusal and the call reports the
  // error itself.
  auto refused = conn.WriteBatch(std::span(out).subspan(2));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrPeerNotSelected()));
  EXPECT_EQ(conn.WriteBatch(std::span(out).subspan(3)).value_or(0), 1u);
  for (const char* want : {"one", "two", "three"}) EXPECT_EQ(peerReceives(), want);
  // "three" stood behind the refused message in the first two calls. A batch that skipped "x" and
  // carried on would have delivered it more than once, and the extra copy would show up here.
  EXPECT_FALSE(peerReceives());
}

// Counts real closes; the first one fails, so a shared result is visible.
class CountingConn final : public platform::PacketConn {
 public:
  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t>) override {
    return platform::Fail(platform::ErrConnClosed());
  }
  platform::Status WriteTo(std::span<const uint8_t>, const UDPAddr&) override { return platform::Ok(); }
  platform::Status SetReadDeadline(std::optional<platform::MonoTime>) override { return platform::Ok(); }
  UDPAddr LocalAddr() const override { return addr("0.0.0.0", 4000); }
  platform::Status Close() override {
    // fetch_add returns the previous count, so exactly one caller gets 0 and firstErr. A second
    // real close would show both in the count and in its different error.
    if (closes.fetch_add(1) == 0) {
      // Long enough for the other closer to arrive while this one runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return platform::Fail(firstErr);
    }
    return platform::Fail(platform::ErrConnClosed());
  }

  std::atomic<int> closes{0};
  const platform::Error firstErr = platform::Error::New("first close failed");
};

TEST(SharedPacketConnTest, ClosesOnceAndEveryCallerSeesTheFirstResult) {
  auto inner = std::make_shared<CountingConn>();
  auto shared = std::make_shared<SharedPacketConn>(inner);
  // The allocation closes through its restricted view, the adapter directly,
  // at the same time.
  RestrictedPacketConn allocation(shared, addr("127.0.0.1", 5000));
  platform::Status fromAllocation;
  // Either closer may reach the inner socket first; the expectations below hold in both orders.
  std::thread t([&] { fromAllocation = allocation.Close(); });
  platform::Status fromAdapter = shared->Close();
  // The join must come before fromAllocation is read, since the other thread writes it.
  t.join();
  // A close long after the race must still report the first result, not that the socket is already
  // closed.
  platform::Status later = shared->Close();

  EXPECT_EQ(inner->closes.load(), 1);
  for (const platform::Status* st : {&fromAllocation, &fromAdapter, &later}) {
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error(), inner->firstErr);
  }
}

}  // namespace
}  // namespace orbelune::adapter
