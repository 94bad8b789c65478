// The relay path, the end of allocations and closing, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>

#include "platform/stun/attributes.h"
#include "platform/turn/server.h"
#include "testing/loopback.h"
#include "testing/turn_test_fixture.h"

namespace orbelune::platform::turn {
namespace {

using testing::TurnClient;
using Opt = TurnClient::CallOptions;

// Runs the server over loopback sockets, following datagrams through the relay and then checking
// how permissions, bindings, allocations and the server itself end. A test sets any filter or
// shortened lifetime first, calls start, and has its client allocate and then obtain a permission
// or channel before data may pass. Nothing is held here, so a datagram that must be dropped is
// usually followed by one that must arrive: one thread reads each server socket in order, and
// seeing the second shows that the first was passed over.
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(TurnServerTest, RelaysBothWaysOnlyForPermittedPeers) {
  start();
  TurnClient c = newClient();
  auto peer = bindLoopback();
  // A permission covers an IP with all its ports, so a stranger on the peer's own IP would be let
  // through too.
  auto stranger = bindLoopback(IPAddr::V4(127, 0, 0, 2));  // no permission for its IP
  ASSERT_TRUE(peer && stranger);
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value()) << relayed.error().Message();
  auto perm = c.CreatePermission(peer->LocalAddr());
  ASSERT_TRUE(perm.has_value() && perm->isSuccess());

  // Send indications go out from the relayed address, to permitted peers
  // only: the stranger's is dropped before the peer's arrives.
  ASSERT_TRUE(c.SendIndication(stranger->LocalAddr(), bytes("not for you")));
  ASSERT_TRUE(c.SendIndication(peer->LocalAddr(), bytes("hello")));
  auto got = readOne(*peer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "hello");
  EXPECT_EQ(got->second, *relayed);
  // No wait is needed: the stranger's indication was handled before the "hello" that has just been
  // read.
  EXPECT_FALSE(readOne(*stranger, 0ms).has_value());

  // Datagrams to the relayed address come back as Data indications, from
  // permitted peers only (the relay reads in order, so the stranger's was
  // dropped if the peer's comes first).
  if (testing::isSentFromLoopbackAddress(stranger->LocalAddr().ip)) send(*stranger, "let me in", *relayed);
  send(*peer, "world", *relayed);
  auto back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // No channel is bound yet, so the datagram comes as a Data indication, which carries the peer's
  // address.
  EXPECT_FALSE(back->channel.has_value());
  EXPECT_EQ(back->peer, peer->LocalAddr());
  EXPECT_EQ(text(back->data), "world");

  // With a channel: ChannelData both ways.
  auto bound = c.ChannelBind(0x4001, peer->LocalAddr());
  ASSERT_TRUE(bound.has_value() && bound->isSuccess());
  // Dropped without an answer; the next datagram the peer reads must be "via channel".
  ASSERT_TRUE(c.SendChannelData(0x4002, bytes("unbound channel")));
  ASSERT_TRUE(c.SendChannelData(0x4001, bytes("via channel")));
  got = readOne(*peer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "via channel");
  send(*peer, "channel back", *relayed);
  back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value());
  // The peer still has its permission, but once a channel is bound to it the server uses
  // ChannelData instead of an indication.
  EXPECT_EQ(back->channel, 0x4001);
  EXPECT_EQ(text(back->data), "channel back");
  // An empty datagram is a datagram.
  send(*peer, "", *relayed);
  back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->data.empty());

}

TEST_F(TurnServerTest, LegacyChannelNumbersWhenEnabled) {
  // Lies between 0x5000 and 0x7FFF, so it is above the normal maximum of 0x4FFF and valid only
  // with the legacy range.
  const uint16_t legacy = 0x7abc;
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // GoogleTest runs SetUp once per test, before the body; the loop calls it again because each
    // round starts a server of its own.
    SetUp();
    start([&](ServerConfig& c) { c.legacyChannelNumbers = enabled; });
    TurnClient c = newClient();
    auto peer = bindLoopback();
    auto relayed = c.Allocate();
    ASSERT_TRUE(relayed.has_value());
    auto bound = c.ChannelBind(legacy, peer->LocalAddr());
    ASSERT_TRUE(bound.has_value());
    if (!enabled) {
      // Refused as a bad request, and without a binding there is no data path to try in this
      // round.
      EXPECT_EQ(bound->code, 400);
      continue;
    }
    ASSERT_TRUE(bound->isSuccess()) << bound->code;
    ASSERT_TRUE(c.SendChannelData(legacy, bytes("old range")));
    auto got = readOne(*peer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, "old range");
    send(*peer, "and back", *relayed);
    auto back = c.Receive(2000ms);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->channel, legacy);
  }
}

TEST_F(TurnServerTest, InboundFilterSeesDatagramsFirst) {
  std::atomic<int> seen{0};
  generator_->SetFilter([&](std::span<const uint8_t> d, const UDPAddr&) {
    ++seen;
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) == "probe";
  });
  start();
  TurnClient c = newClient();
  auto peer = bindLoopback();
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  // Before any permission: the filter still sees it.
  send(*peer, "probe", *relayed);
  // The permission is installed on the listener thread and the probe is read on the relay thread.
  // Without this wait the probe could be filtered after the permission exists, and the test would
  // no longer show that the filter comes first.
  ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
  ASSERT_TRUE(c.CreatePermission(peer->LocalAddr()).has_value());
  send(*peer, "probe", *relayed);
  send(*peer, "data", *relayed);
  auto back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(text(back->data), "data") << "the consumed probe is not forwarded";
  // One probe before the permission, one after it, and the data. The data has already arrived, so
  // all three have been counted and no polling is needed.
  EXPECT_EQ(seen.load(), 3);
}

TEST_F(TurnServerTest, InboundFilterCanRelayAFlowAsAnotherSource) {
  auto peer = bindLoopback();
  auto otherFlow = bindLoopback();
  const UDPAddr heard = peer->LocalAddr();
  const UDPAddr flow = otherFlow->LocalAddr();
  // The addresses are captured by value, and source is taken by non-const reference: what the
  // filter writes there is what the server goes on with.
  generator_->SetFilter([heard, flow](std::span<const uint8_t>, UDPAddr& source) {
    if (source == flow) source = heard;
    // False lets the datagram continue to the permission check and on to the client under the new
    // source.
    return false;
  });
  start();
  TurnClient c = newClient();
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  ASSERT_TRUE(c.CreatePermission(heard).has_value());
  send(*otherFlow, "from the other flow", *relayed);
  auto back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(text(back->data), "from the other flow");
  EXPECT_EQ(back->peer, heard) << "the client hears the source the filter named";
}

TEST_F(TurnServerTest, RefreshZeroEndsTheAllocationAndClosesItsSocket) {
  start();
  TurnClient c = newClient();
  ASSERT_TRUE(c.Allocate().has_value());
  ASSERT_EQ(generator_->Conns().size(), 1u);
  auto relay = generator_->Conns()[0];

  auto r = c.Refresh(0);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->isSuccess()) << r->code;
  // The reply to a release reports the lifetime granted, which is 0.
  EXPECT_EQ(stun::Get(r->Message(), stun::kAttrLifetime, stun::DecodeLifetime).value(), 0u);
  // Checked without polling, so the relay socket has to be closed before the success reply goes
  // out.
  EXPECT_TRUE(isClosed(*relay));
  auto gone = c.Refresh(600);
  ASSERT_TRUE(gone.has_value());
  // A refresh cannot revive or create an allocation; it is answered with 437, Allocation Mismatch.
  EXPECT_EQ(gone->code, 437);
  // The 5-tuple is free again.
  ASSERT_TRUE(c.Allocate().has_value());
  // The generator still lists the closed socket, so a count of 2 shows that the new allocation got
  // a socket of its own.
  EXPECT_EQ(generator_->Conns().size(), 2u);
}

TEST_F(TurnServerTest, AllocationsExpire) {
  start([](ServerConfig& c) { c.allocationLifetime = 300ms; });
  TurnClient c = newClient();
  // Draws the challenge whose REALM and NONCE the authenticated request below needs. The request
  // is built by hand to ask for 3600 s and to read LIFETIME from the raw reply.
  auto first = c.Call(stun::Method::kAllocate, [](stun::Builder&) {}, Opt().withoutAuth());
  ASSERT_TRUE(first.has_value());
  auto ok = c.Call(stun::Method::kAllocate, [](stun::Builder& b) {
    b.AddRequestedTransport(stun::kProtocolUDP);
    b.AddUint32(stun::kAttrLifetime, 3600);
  });
  ASSERT_TRUE(ok.has_value() && ok->isSuccess());
  // The configured lifetime caps the request, rounded up to whole seconds.
  EXPECT_EQ(stun::Get(ok->Message(), stun::kAttrLifetime, stun::DecodeLifetime).value(), 1u);
  auto relay = generator_->Conns().at(0);
  // The client sends nothing meanwhile, so the server has to notice the expiry by itself, through
  // the read deadline on its listener.
  EXPECT_TRUE(eventually([&] { return isClosed(*relay); }));
  auto gone = c.Refresh(600);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->code, 437);
}

TEST_F(TurnServerTest, PermissionsExpire) {
  start([](ServerConfig& c) { c.permissionLifetime = 300ms; });
  TurnClient c = newClient();
  auto peer = bindLoopback();
  auto marker = bindLoopback(IPAddr::V4(127, 0, 0, 2));
  ASSERT_TRUE(peer && marker);
  // The marker needs a source IP of its own; otherwise its permission would cover the peer as well
  // and "stale" would pass.
  if (!testing::isSentFromLoopbackAddress(marker->LocalAddr().ip)) GTEST_SKIP() << "datagrams do not leave from a second loopback address here";
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  ASSERT_TRUE(c.CreatePermission(peer->LocalAddr()).has_value());
  // Outlasts the 300 ms permission. The marker's permission is created only after this, as it
  // would otherwise have run out too, and the exchanges that follow must fit within its own 300
  // ms.
  std::this_thread::sleep_for(400ms);
  // The peer's permission has run out; a fresh one for the marker's IP
  // shows the relay got past the peer's datagram without forwarding it.
  ASSERT_TRUE(c.CreatePermission(marker->LocalAddr()).has_value());
  send(*peer, "stale", *relayed);
  send(*marker, "fresh", *relayed);
  auto back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(text(back->data), "fresh");
  ASSERT_TRUE(c.SendIndication(peer->LocalAddr(), bytes("stale out")));
  ASSERT_TRUE(c.SendIndication(marker->LocalAddr(), bytes("fresh out")));
  auto out = readOne(*marker);
  ASSERT_TRUE(out.has_value());
  // The same check outbound: "fresh out" was sent second and has arrived, so "stale out" was
  // dropped.
  EXPECT_FALSE(readOne(*peer, 0ms).has_value());
}

TEST_F(TurnServerTest, ChannelBindingsExpire) {
  // Bindings last 600 ms and stay reserved for 300 ms after that.
  start([](ServerConfig& c) { c.channelBindLifetime = 600ms; });
  TurnClient c = newClient();
  auto peer = bindLoopback();
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  auto bound = c.ChannelBind(0x4000, peer->LocalAddr());
  ASSERT_TRUE(bound.has_value() && bound->isSuccess());
  // Lands after the binding's end at 600 ms and before its reservation ends at 900 ms. The
  // conflicting bind below must be handled inside that window to be refused.
  std::this_thread::sleep_for(650ms);
  // In quarantine neither the number nor the peer can be bound otherwise.
  auto other = c.ChannelBind(0x4000, UDPAddr{peer->LocalAddr().ip, 9});
  ASSERT_TRUE(other.has_value());
  // Port 9 makes it a different peer on the same IP, so the refusal comes from the reserved number
  // and not from a permission.
  EXPECT_EQ(other->code, 400);
  // The binding is gone but its permission (300 s) is not: data comes back
  // as a Data indication, and ChannelData on the channel goes nowhere.
  send(*peer, "after", *relayed);
  auto back = c.Receive(2000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->channel.has_value());
  EXPECT_EQ(text(back->data), "after");
  ASSERT_TRUE(c.SendChannelData(0x4000, bytes("expired channel")));
  ASSERT_TRUE(c.SendIndication(peer->LocalAddr(), bytes("marker")));
  auto got = readOne(*peer);
  ASSERT_TRUE(got.has_value());
  // Had the expired channel still worked, "expired channel" would have been read first.
  EXPECT_EQ(got->first, "marker");
  // The same binding can always come back.
  auto again = c.ChannelBind(0x4000, peer->LocalAddr());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->isSuccess());
}

TEST_F(TurnServerTest, CloseClosesTheListenerAndEveryRelaySocket) {
  start();
  TurnClient a = newClient();
  TurnClient b = newClient();
  ASSERT_TRUE(a.Allocate().has_value());
  ASSERT_TRUE(b.Allocate().has_value());
  ASSERT_EQ(generator_->Conns().size(), 2u);
  EXPECT_TRUE(server_->Close());
  // Checked at once, without polling: Close returns only after the sockets are closed and the
  // threads have ended.
  EXPECT_TRUE(isClosed(*listener_));
  for (const auto& relay : generator_->Conns()) EXPECT_TRUE(isClosed(*relay));
  EXPECT_TRUE(server_->Close()) << "a second Close succeeds and does nothing";
}

TEST_F(TurnServerTest, CloseFromARelayThreadDoesNotWaitForItself) {
  // The filter runs on the relay thread, so Close is called by one of the threads it would wait
  // for. Joining itself would never finish; that thread has to be left to end on its own.
  generator_->SetFilter([this](std::span<const uint8_t>, const UDPAddr&) {
    (void)server_->Close();
    return true;
  });
  start();
  TurnClient c = newClient();
  auto peer = bindLoopback();
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  send(*peer, "close now", *relayed);
  // Polled, because Close runs on the relay thread and nothing tells the test's thread when it is
  // done.
  EXPECT_TRUE(eventually([&] { return isClosed(*listener_); }));
  EXPECT_TRUE(eventually([&] { return isClosed(*generator_->Conns()[0]); }));
  // Destroys the server from the test's thread, which closes it a second time. It comes after both
  // checks because the filter reaches the server through server_.
  server_.reset();
}

}  // namespace
}  // namespace orbelune::platform::turn
