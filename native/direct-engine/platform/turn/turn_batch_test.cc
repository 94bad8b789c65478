// The data path a batch at a time, on an in-memory network: a socket held
// while datagrams queue up is read as one batch when it is released, so
// every case below is a single batch that mixes what the rules tell apart.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/stun/channel_data.h"
#include "platform/turn/server.h"
#include "testing/memory_packet_conn.h"
#include "testing/turn_client.h"
#include "testing/turn_test_fixture.h"

namespace orbelune::platform::turn {
namespace {

using testing::MemoryNetwork;
using testing::MemoryPacketConn;
using testing::TurnClient;

// Mixes several kinds of datagram in one held batch and checks which come out, where and in what
// order. Each test gets its own in-memory network, a listener on it, and a server whose relay
// sockets stay reachable through the generator. The tests share one path: set up allocations,
// permissions and channels, call Hold on the listener or on a relay socket, queue datagrams, then
// releaseAndSettle and read the results without waiting. Client calls that wait for a reply have
// to come before a Hold on the listener, because a held listener answers nothing.
UDPAddr addr(const char* text) { return UDPAddr::Parse(text).value(); }

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Relay sockets on the in-memory network, with an optional inbound filter.
class MemoryRelayGenerator final : public RelayAddressGenerator {
 public:
  explicit MemoryRelayGenerator(std::shared_ptr<MemoryNetwork> net) : net_(std::move(net)) {}
  // Ignores the requested arguments and numbers the ports by allocation: the first socket gets
  // 50000, the second 50001. The filter goes out with the allocation, so a test calls SetFilter
  // before its client allocates.
  Result<RelayAllocation> AllocatePacketConn(std::string_view, uint16_t) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto conn = net_->Bind(UDPAddr{IPAddr::V4(192, 0, 2, 1), static_cast<uint16_t>(50000 + conns_.size())});
    conns_.push_back(conn);
    return RelayAllocation{conn, conn->LocalAddr(), filter_};
  }
  Status Validate() override { return Ok(); }

  void SetFilter(InboundFilter f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    filter_ = std::move(f);
  }
  // Indexed in allocation order; at() throws when that many allocations have not been made. The
  // entry stays after the server closes the socket, so a test can still ask whether it is closed.
  std::shared_ptr<MemoryPacketConn> Conn(size_t i) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return conns_.at(i);
  }

 private:
  const std::shared_ptr<MemoryNetwork> net_;
  Mutex mu_;  // guards conns_ and filter_
  std::vector<std::shared_ptr<MemoryPacketConn>> conns_ GUARDED_BY(mu_);
  InboundFilter filter_ GUARDED_BY(mu_);
};

// The defaulted equality lets one vector comparison check payload, relayed source and order
// together.
struct Got {
  std::string data;
  UDPAddr from;
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Got's namespace. Cutting
// at 20 bytes keeps a wrongly relayed 65535-byte datagram from flooding the failure message.
void PrintTo(const Got& g, std::ostream* os) { *os << '"' << g.data.substr(0, 20) << "\" from " << g.from.String(); }

class TurnBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New(testServerConfig(listener_, generator_));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  TurnClient newClient(const char* at) {
    return TurnClient(net_->Bind(addr(at)), listener_->LocalAddr(), std::string(kTestUser),
                      std::string(kTestPassword));
  }

  // Releases the held socket and waits until its reader has handled the
  // batch; delivery on this network is synchronous, so everything the batch
  // caused has arrived by then.
  static void releaseAndSettle(MemoryPacketConn& held) {
    held.Release();
    // The 10 s is only a limit. A failed ASSERT here returns from this helper, not from the
    // calling test, which goes on to its own checks.
    ASSERT_TRUE(held.WaitIdle(MonoClock::now() + 10s));
  }

  // Everything that has arrived at the socket.
  static std::vector<Got> takeAll(MemoryPacketConn& c) {
    std::vector<Got> out;
    // Larger than any datagram the tests send. The deadline of now lets the loop drain what is
    // queued and stop at the first read that finds nothing; clearing it afterwards makes the
    // socket usable for ordinary reads again.
    std::vector<uint8_t> buf(70000);
    (void)c.SetReadDeadline(MonoClock::now());
    while (auto rd = c.ReadFrom(buf)) out.push_back(Got{std::string(buf.begin(), buf.begin() + rd->n), rd->source});
    (void)c.SetReadDeadline(std::nullopt);
    return out;
  }

  // A datagram of 70000 bytes whose first 65535 are well-formed ChannelData
  // on `channel`: relayed only if its truncation went unnoticed.
  static std::vector<uint8_t> oversizedChannelData(uint16_t channel) {
    std::vector<uint8_t> d(70000, 'T');
    // The length field counts only the data, so header plus data come to exactly 65535 bytes,
    // which is one server read slot. Cut to that size, the datagram looks complete, and only the
    // truncation mark tells it apart.
    stun::WriteChannelDataHeader(d, channel, 65535 - stun::kChannelDataHeaderSize);
    return d;
  }

  // Declaration order matters: the listener and the generator are initialised from net_, and
  // server_ comes last so that it is destroyed, and thereby closed, before them.
  std::shared_ptr<MemoryNetwork> net_ = MemoryNetwork::New();
  std::shared_ptr<MemoryPacketConn> listener_ = net_->Bind(addr("127.0.0.1:3478"));
  std::shared_ptr<MemoryRelayGenerator> generator_ = std::make_shared<MemoryRelayGenerator>(net_);
  std::unique_ptr<Server> server_;
};

TEST_F(TurnBatchTest, ClientDatagramsKeepTheirRulesAndTheirClients) {
  TurnClient a = newClient("127.0.0.1:40000");
  TurnClient b = newClient("127.0.0.1:40001");
  auto channelPeer = net_->Bind(addr("198.51.100.1:7000"));
  auto indicationPeer = net_->Bind(addr("198.51.100.2:7000"));
  auto bPeer = net_->Bind(addr("198.51.100.3:7000"));
  auto stranger = net_->Bind(addr("203.0.113.9:7000"));
  auto aRelayed = a.Allocate();
  auto bRelayed = b.Allocate();
  ASSERT_TRUE(aRelayed && bRelayed);
  ASSERT_TRUE(a.ChannelBind(0x4000, channelPeer->LocalAddr()).value().isSuccess());
  ASSERT_TRUE(a.CreatePermission(indicationPeer->LocalAddr()).value().isSuccess());
  // B binds the same channel number to a peer of its own.
  ASSERT_TRUE(b.ChannelBind(0x4000, bPeer->LocalAddr()).value().isSuccess());

  // Ten datagrams queue up behind this. By sender they form four runs: seven from A, b1 from B, a3
  // from A, then B's last one.
  listener_->Hold();
  const UDPAddr server = listener_->LocalAddr();
  ASSERT_TRUE(a.SendChannelData(0x4000, bytes("a1")));
  ASSERT_TRUE(a.SendIndication(indicationPeer->LocalAddr(), bytes("a2")));
  ASSERT_TRUE(a.SendIndication(stranger->LocalAddr(), bytes("no permission")));
  ASSERT_TRUE(a.SendChannelData(0x4001, bytes("unbound channel")));
  ASSERT_TRUE(a.Conn().WriteTo(oversizedChannelData(0x4000), server));
  ASSERT_TRUE(a.Conn().WriteTo({}, server));  // neither STUN nor ChannelData
  // Zero bytes of data still make a datagram to relay, unlike the empty datagram above; the peer
  // must see it after a2.
  ASSERT_TRUE(a.SendIndication(indicationPeer->LocalAddr(), {}));
  // Ends A's run. The channel number must now be looked up in B's allocation, or b1 would reach
  // A's peer.
  ASSERT_TRUE(b.SendChannelData(0x4000, bytes("b1")));
  ASSERT_TRUE(a.SendChannelData(0x4000, bytes("a3")));
  // A holds a permission for this peer, but permissions belong to one allocation, so B's datagram
  // must not pass.
  ASSERT_TRUE(b.SendIndication(indicationPeer->LocalAddr(), bytes("B has no permission")));
  releaseAndSettle(*listener_);

  EXPECT_EQ(takeAll(*channelPeer), (std::vector<Got>{{"a1", *aRelayed}, {"a3", *aRelayed}}));
  EXPECT_EQ(takeAll(*indicationPeer), (std::vector<Got>{{"a2", *aRelayed}, {"", *aRelayed}}));
  EXPECT_EQ(takeAll(*bPeer), (std::vector<Got>{{"b1", *bRelayed}}));
  EXPECT_TRUE(takeAll(*stranger).empty());
}

TEST_F(TurnBatchTest, RequestsInABatchTakeEffectInOrder) {
  TurnClient c = newClient("127.0.0.1:40000");
  auto peer = net_->Bind(addr("198.51.100.1:7000"));
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  auto relay = generator_->Conn(0);

  // Each request changes what the next datagram may do. Gathered datagrams must therefore be
  // relayed before a request is handled: sent late, the first would slip out under the new
  // permission, and "after the binding" would be lost to the release.
  listener_->Hold();
  ASSERT_TRUE(c.SendIndication(peer->LocalAddr(), bytes("before the permission")));
  // Post sends and returns an id without waiting for the reply, which could not come while the
  // listener is held.
  auto permit = c.Post(stun::Method::kCreatePermission,
                       [&](stun::Builder& b) { b.AddXorAddress(stun::kAttrXorPeerAddress, peer->LocalAddr()); }, {});
  ASSERT_TRUE(c.SendIndication(peer->LocalAddr(), bytes("after the permission")));
  ASSERT_TRUE(c.SendChannelData(0x4001, bytes("before the binding")));
  auto bind = c.Post(stun::Method::kChannelBind, [&](stun::Builder& b) {
    b.AddChannelNumber(0x4001);
    b.AddXorAddress(stun::kAttrXorPeerAddress, peer->LocalAddr());
  }, {});
  ASSERT_TRUE(c.SendChannelData(0x4001, bytes("after the binding")));
  // A lifetime of 0 ends the allocation, so the ChannelData behind it finds none.
  auto release = c.Post(stun::Method::kRefresh, [](stun::Builder& b) { b.AddUint32(stun::kAttrLifetime, 0); }, {});
  ASSERT_TRUE(c.SendChannelData(0x4001, bytes("after the release")));
  ASSERT_TRUE(permit && bind && release);
  releaseAndSettle(*listener_);

  EXPECT_EQ(takeAll(*peer), (std::vector<Got>{{"after the permission", *relayed}, {"after the binding", *relayed}}));
  for (const auto& id : {*permit, *bind, *release}) {
    auto r = c.Await(id, 2000ms);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->isSuccess()) << r->code;
  }
  EXPECT_TRUE(relay->IsClosed());
}

TEST_F(TurnBatchTest, PeerDatagramsKeepTheirRulesAndOrder) {
  // Atomic because the filter runs on the relay thread while the test's thread reads the count.
  std::atomic<int> filtered{0};
  generator_->SetFilter([&](std::span<const uint8_t> d, const UDPAddr&) {
    ++filtered;
    // True consumes the datagram, so "probe" never reaches the client although its sender is
    // permitted.
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) == "probe";
  });
  TurnClient c = newClient("127.0.0.1:40000");
  auto channelPeer = net_->Bind(addr("198.51.100.1:7000"));
  auto indicationPeer = net_->Bind(addr("198.51.100.2:7000"));
  auto stranger = net_->Bind(addr("203.0.113.9:7000"));
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  ASSERT_TRUE(c.ChannelBind(0x4000, channelPeer->LocalAddr()).value().isSuccess());
  ASSERT_TRUE(c.CreatePermission(indicationPeer->LocalAddr()).value().isSuccess());
  auto relay = generator_->Conn(0);

  relay->Hold();
  const std::vector<uint8_t> oversized(70000, 'T');
  ASSERT_TRUE(channelPeer->WriteTo(bytes("c1"), *relayed));
  ASSERT_TRUE(stranger->WriteTo(bytes("no permission"), *relayed));
  ASSERT_TRUE(indicationPeer->WriteTo(bytes("d1"), *relayed));
  ASSERT_TRUE(channelPeer->WriteTo({}, *relayed));
  ASSERT_TRUE(indicationPeer->WriteTo(oversized, *relayed));
  ASSERT_TRUE(channelPeer->WriteTo(bytes("probe"), *relayed));
  ASSERT_TRUE(indicationPeer->WriteTo({}, *relayed));
  ASSERT_TRUE(channelPeer->WriteTo(bytes("c2"), *relayed));
  releaseAndSettle(*relay);

  // No channel means the datagram must arrive as a Data indication.
  struct Want {
    std::optional<uint16_t> channel;
    std::string data;
  };
  // The two forms alternate, so the order has to hold across ChannelData and indications, not just
  // within each.
  const std::vector<Want> want = {{0x4000, "c1"}, {std::nullopt, "d1"}, {0x4000, ""}, {std::nullopt, ""}, {0x4000, "c2"}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.data);
    auto got = c.Receive(0ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->channel, w.channel);
    EXPECT_EQ(std::string(got->data.begin(), got->data.end()), w.data);
    // ChannelData names only the channel, so the peer address can be checked on indications alone.
    if (!w.channel) {
      EXPECT_EQ(got->peer, indicationPeer->LocalAddr());
    }
  }
  EXPECT_FALSE(c.Receive(0ms).has_value()) << "nothing else is relayed";
  // Eight datagrams were sent; the oversized one is refused before the filter runs, which leaves
  // 7.
  EXPECT_EQ(filtered.load(), 7) << "the filter sees every datagram that fit, permitted or not";
}

}  // namespace
}  // namespace orbelune::platform::turn
