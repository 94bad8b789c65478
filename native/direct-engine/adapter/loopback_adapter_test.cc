// The adapter against its engine and the real TURN server: construction
// checks, credentials and lifetime, the relay's confinement with a compact
// TURN client, probe answering after the hand-off, closing and expiry.
#include "adapter/loopback_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/credentials.h"
#include "adapter/errors.h"
#include "engine/errors.h"
#include "platform/udp_socket.h"
#include "testing/loopback.h"
#include "testing/manual_clock.h"
#include "testing/route_helper.h"
#include "testing/test_values.h"
#include "testing/turn_client.h"
#include "testing/probe_peer.h"
#include "wire/endpoint.h"
#include "wire/probe.h"

namespace orbelune::adapter {
namespace {

using namespace std::chrono_literals;
using platform::IPAddr;
using platform::Is;
using platform::MonoClock;
using platform::UDPAddr;
using testing::TurnClient;


// Polls cond for at most kTestWait.
bool eventually(const std::function<bool()>& cond) {
  const auto end = MonoClock::now() + kTestWait;
  while (!cond()) {
    if (MonoClock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

wire::Endpoint hostEndpoint(const char* ip, uint16_t port) {
  return wire::Endpoint{.Type = "host", .Address = ip, .Port = port, .Transport = "udp", .MappingProtocol = ""};
}

bool isClosed(platform::PacketConn& c) {
  auto st = c.SetReadDeadline(std::nullopt);
  return !st && Is(st.error(), platform::ErrConnClosed());
}

std::shared_ptr<platform::UDPSocket> bindClientSocket(const IPAddr& ip = IPAddr::V4Loopback()) {
  auto s = platform::BindUDP(UDPAddr{ip, 0}, ip.Is4() ? platform::BindFamily::kIPv4 : platform::BindFamily::kIPv6Only);
  return s ? std::shared_ptr<platform::UDPSocket>(std::move(*s)) : nullptr;
}

// The peer's next datagram that is not a probe: the engine may have probed
// the peer back before the hand-off, and that request waits in its queue.
platform::Result<testing::ReceivedDatagram> nextPayload(testing::ProbePeer& peer) {
  for (;;) {
    auto got = peer.NextDatagram(kTestWait);
    if (!got || got->data.size() != wire::kProbeSize) return got;
  }
}

TurnClient clientOf(const LoopbackAdapter& a) {
  const LoopbackCredentials c = a.Credentials();
  return TurnClient(bindClientSocket(*IPAddr::Parse(c.Address)), UDPAddr{*IPAddr::Parse(c.Address), c.Port},
                    c.Username, c.Password);
}

// True when the server answers nothing within a short bound.
bool serverIsSilent(const LoopbackAdapter& a) {
  TurnClient client = clientOf(a);
  TurnClient::CallOptions quick;
  quick.authenticate = false;
  quick.timeout = 300ms;
  auto r = client.Call(platform::stun::Method::kBinding, nullptr, quick);
  return !r && Is(r.error(), testing::ErrTurnTimeout());
}

class LoopbackAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ConnectScriptedRoute();
    ASSERT_TRUE(r) << r.error().Message();
    route_ = std::move(*r);
  }

  ScriptedRoute route_;
};

TEST_F(LoopbackAdapterTest, RefusalsOpenNothingAndLeaveTheEngineItsSocket) {
  const engine::RouteState good = route_.state;
  auto with = [&good](const std::function<void(engine::RouteState&)>& change) {
    engine::RouteState s = good;
    change(s);
    return s;
  };
  const int64_t expiry = std::min(route_.local.ExpiresAt, route_.remote.ExpiresAt);
  struct Case {
    const char* name;
    engine::RouteState state;
    std::string username;
    std::string password;
    int64_t now;  // 0: the real clock
    const platform::Error* want;
  } cases[] = {
      {"probing", with([](auto& s) { s.Status = "probing"; }), "", "", 0, &ErrAdapterRequiresSelectedRoute()},
      {"local port 0", with([](auto& s) { s.Local.Port = 0; }), "", "", 0, &ErrAdapterRequiresSelectedRoute()},
      {"local invalid", with([](auto& s) { s.Local.Transport = "tcp"; }), "", "", 0,
       &ErrAdapterRequiresSelectedRoute()},
      {"peer invalid", with([](auto& s) { s.Peer.Type = "srflx"; }), "", "", 0, &ErrAdapterRequiresSelectedRoute()},
      {"peer port 0", with([](auto& s) { s.Peer.Port = 0; }), "", "", 0, &ErrAdapterRequiresSelectedRoute()},
      {"route expiry now", good, "", "", expiry, &ErrAdapterRequiresSelectedRoute()},
      {"route expiry passed", good, "", "", expiry + 1, &ErrAdapterRequiresSelectedRoute()},
      {"username of 15", good, std::string(15, 'u'), "", 0, &ErrInvalidLoopbackCredential()},
      {"username of 129", good, std::string(129, 'u'), "", 0, &ErrInvalidLoopbackCredential()},
      {"username with +", good, "abcdefghijklmnop+", "", 0, &ErrInvalidLoopbackCredential()},
      {"username with /", good, "abcdefghijklmnop/", "", 0, &ErrInvalidLoopbackCredential()},
      {"username with =", good, "abcdefghijklmnop=", "", 0, &ErrInvalidLoopbackCredential()},
      {"username with .", good, "abcdefghijklmnop.", "", 0, &ErrInvalidLoopbackCredential()},
      {"password of 15", good, "", std::string(15, 'p'), 0, &ErrInvalidLoopbackCredential()},
  };
  for (const Case& c : cases) {
    std::shared_ptr<platform::Clock> clock;
    if (c.now != 0) clock = std::make_shared<testing::ManualClock>(c.now);
    auto a = NewLoopbackAdapter(route_.engine, "", c.username, c.password, 30s, c.state, clock);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(Is(a.error(), *c.want)) << c.name << ": " << a.error().Message();
  }
  auto none = NewLoopbackAdapter(nullptr, "", "", "", 30s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrAdapterRequiresSelectedRoute()));

  // The engine still has its socket: the boundary lengths are taken.
  const std::string user16(16, 'u');
  const std::string pass128(128, 'p');
  auto a = NewLoopbackAdapter(route_.engine, "", user16, pass128, 30s);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Credentials().Username, user16);
  EXPECT_EQ((*a)->Credentials().Password, pass128);
  // The socket went once: a second adapter has no route to take.
  auto second = NewLoopbackAdapter(route_.engine, "", "", "", 30s);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), engine::ErrEngineBusy()));
}

TEST_F(LoopbackAdapterTest, CredentialsDefaultsAndLifetime) {
  const int64_t now = platform::UnixMillis();
  auto clock = std::make_shared<testing::ManualClock>(now);
  auto a = NewLoopbackAdapter(route_.engine, "", "", "", 30s, std::nullopt, clock);
  ASSERT_TRUE(a) << a.error().Message();
  const LoopbackCredentials c = (*a)->Credentials();
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.Port, (*a)->Addr().port);
  EXPECT_NE(c.Port, 0);
  EXPECT_EQ(c.Username.size(), 32u);
  EXPECT_EQ(c.Password.size(), 64u);
  EXPECT_TRUE(validCredential(c.Username) && validCredential(c.Password));
  EXPECT_EQ(c.ExpiresAt, now + 30'000);

  // The default realm is the one the server challenges with.
  TurnClient client = clientOf(**a);
  ASSERT_TRUE(client.Challenge());
  EXPECT_EQ(client.Realm(), kDefaultRealm);

  // Credentials outlive the adapter's close, unchanged.
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ((*a)->Credentials(), c);
}

TEST(LoopbackAdapterLifetimeTest, EarlierDescriptorExpiryBoundsTheLifetime) {
  struct Case {
    int64_t localTTL;
    int64_t remoteTTL;
    bool remoteBounds;
  } cases[] = {{60'000, 20'000, true}, {20'000, 60'000, false}};
  for (const Case& c : cases) {
    ScriptedRouteOptions o;
    o.localTTLMillis = c.localTTL;
    o.remoteTTLMillis = c.remoteTTL;
    auto r = ConnectScriptedRoute(o);
    ASSERT_TRUE(r) << r.error().Message();
    const int64_t now = platform::UnixMillis();
    // A time-to-live of 0 means the most there is: the route expiry here.
    auto a = NewLoopbackAdapter(r->engine, "", "", "", 0s, std::nullopt, std::make_shared<testing::ManualClock>(now));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Credentials().ExpiresAt, c.remoteBounds ? r->remote.ExpiresAt : r->local.ExpiresAt);
  }
}

TEST_F(LoopbackAdapterTest, IPv6RouteListensOnIPv6Loopback) {
  engine::RouteState s = route_.state;
  s.Local = wire::Endpoint{
      .Type = "global-v6", .Address = "2001:470::5", .Port = 4000, .Transport = "udp", .MappingProtocol = ""};
  auto a = NewLoopbackAdapter(route_.engine, "", "", "", 30s, s);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Credentials().Address, "::1");
  EXPECT_TRUE((*a)->Addr().ip == IPAddr::V6Loopback());
}

TEST_F(LoopbackAdapterTest, RelaysOnlyBetweenOneClientAndTheSelectedPeer) {
  auto a = NewLoopbackAdapter(route_.engine, "", "", "", 30s);
  ASSERT_TRUE(a) << a.error().Message();
  const UDPAddr direct = route_.socket->LocalAddr();
  const UDPAddr peer = route_.peer->Addr();

  // Before any allocation the adapter answers the peer's probe requests
  // itself; anything else in that window goes nowhere.
  ASSERT_TRUE(route_.peer->Send(bytes("too early"), direct));
  ASSERT_TRUE(route_.peer->SendProbe(RequestTo(route_), direct));
  auto early = route_.peer->NextProbe(wire::kProbeReply, kTestWait);
  ASSERT_TRUE(early) << early.error().Message();

  TurnClient client = clientOf(**a);
  auto relayed = client.Allocate();
  ASSERT_TRUE(relayed) << relayed.error().Message();
  EXPECT_EQ(*relayed, wire::endpointToUDPAddr(route_.state.Local));
  // One allocation, whoever asks.
  TurnClient other = clientOf(**a);
  auto refused = other.Allocate();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("508"), std::string::npos) << refused.error().Message();

  // Permissions: the peer's IP, also in its IPv4-mapped form; nothing else.
  auto stranger = client.CreatePermission(UDPAddr{IPAddr::V4(127, 0, 0, 9), peer.port});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->code, 403);
  auto mapped = client.CreatePermission(UDPAddr{peer.ip.As16(), peer.port});
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->isSuccess()) << mapped->code;

  // Send indications out, Data indications back.
  ASSERT_TRUE(client.SendIndication(peer, bytes("via send")));
  auto got = nextPayload(*route_.peer);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(text(got->data), "via send");
  ASSERT_TRUE(route_.peer->Send(bytes("back as data"), direct));
  auto back = client.Receive(kTestWait);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(back->channel);
  EXPECT_EQ(text(back->data), "back as data");

  // The peer's IP on another port: permitted by IP, refused by the socket,
  // both ways.
  auto sidePeer = testing::ProbePeer::Bind();
  ASSERT_TRUE(sidePeer);
  ASSERT_TRUE(client.SendIndication((*sidePeer)->Addr(), bytes("not for you")));
  ASSERT_TRUE((*sidePeer)->Send(bytes("not from the peer"), direct));

  // Channels, and a probe request in the relay's stream: answered in line,
  // not relayed.
  auto bound = client.ChannelBind(0x4001, peer);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(bound->isSuccess()) << bound->code;
  ASSERT_TRUE(route_.peer->SendProbe(RequestTo(route_), direct));
  ASSERT_TRUE(route_.peer->Send(bytes("on the channel"), direct));
  auto reply = route_.peer->NextProbe(wire::kProbeReply, kTestWait);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->source, direct);
  auto onChannel = client.Receive(kTestWait);
  ASSERT_TRUE(onChannel) << onChannel.error().Message();
  EXPECT_EQ(onChannel->channel, 0x4001);
  EXPECT_EQ(text(onChannel->data), "on the channel");
  ASSERT_TRUE(client.SendChannelData(0x4001, bytes("channel out")));
  auto out = nextPayload(*route_.peer);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(out->data), "channel out");

  // Nothing of the side peer's, the early window's or the probes' reached
  // anyone it should not have.
  EXPECT_FALSE((*sidePeer)->NextDatagram(100ms));
  EXPECT_FALSE(client.Receive(100ms));
}

TEST_F(LoopbackAdapterTest, RelayServesTheGivenPairWhenTheEnginesStateMovedOn) {
  // An engine with a second local endpoint, so a later response can name
  // another local index, from another peer address.
  ScriptedRouteOptions o;
  o.extraLocal = {hostEndpoint("127.0.0.2", 4000)};
  auto r = ConnectScriptedRoute(o);
  ASSERT_TRUE(r) << r.error().Message();
  const engine::RouteState told = r->state;  // what the host is told
  // Another path of the peer, from another IP: the relay hears the peer's
  // other flows only on the IP the host was told about.
  if (!testing::isSentFromLoopbackAddress(platform::IPAddr::V4(127, 0, 0, 3))) {
    GTEST_SKIP() << "datagrams do not leave from a second loopback address here";
  }
  auto later = testing::ProbePeer::Bind(platform::IPAddr::V4(127, 0, 0, 3));
  ASSERT_TRUE(later);
  const testing::ReceivedProbe& second = r->firstRequests.at(1);
  ASSERT_TRUE((*later)->SendProbe(RequestTo(*r), second.source));
  ASSERT_TRUE((*later)->NextProbe(wire::kProbeReply, kTestWait));
  ASSERT_TRUE((*later)->SendProbe(ResponseTo(*r, second.probe), second.source));
  ASSERT_TRUE(eventually([&] { return r->engine->State().Peer != told.Peer; }));
  ASSERT_EQ(r->engine->State().Local.Address, "127.0.0.2");

  auto a = NewLoopbackAdapter(r->engine, "", "", "", 30s, told);
  ASSERT_TRUE(a) << a.error().Message();
  TurnClient client = clientOf(**a);
  auto relayed = client.Allocate();
  ASSERT_TRUE(relayed) << relayed.error().Message();
  EXPECT_EQ(*relayed, wire::endpointToUDPAddr(told.Local));

  const UDPAddr direct = r->socket->LocalAddr();
  auto bound = client.ChannelBind(0x4002, r->peer->Addr());
  ASSERT_TRUE(bound && bound->isSuccess());
  ASSERT_TRUE(client.SendChannelData(0x4002, bytes("to the told peer")));
  auto got = nextPayload(*r->peer);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(text(got->data), "to the told peer");
  ASSERT_TRUE((*later)->Send(bytes("from the later peer"), direct));
  ASSERT_TRUE(r->peer->Send(bytes("from the told peer"), direct));
  auto back = client.Receive(kTestWait);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(text(back->data), "from the told peer");
  EXPECT_FALSE(client.Receive(100ms));
}

TEST_F(LoopbackAdapterTest, CloseIsIdempotentAndEndsEverything) {
  auto a = NewLoopbackAdapter(route_.engine, "", "", "", 30s);
  ASSERT_TRUE(a) << a.error().Message();
  // The session and the expiry timer may close at the same time.
  std::vector<std::thread> closers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      if (!(*a)->Close()) ++failed;
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE(isClosed(*route_.socket));
  EXPECT_TRUE(serverIsSilent(**a));
  // The engine's own close of the handed-over socket is harmless.
  EXPECT_TRUE(route_.engine->Close());
}

TEST_F(LoopbackAdapterTest, ExpiryClosesServerAndDirectSocket) {
  auto a = NewLoopbackAdapter(route_.engine, "", "", "", 200ms);
  ASSERT_TRUE(a) << a.error().Message();
  TurnClient client = clientOf(**a);
  ASSERT_TRUE(client.Allocate());
  ASSERT_TRUE(eventually([&] { return isClosed(*route_.socket); }));
  EXPECT_TRUE(serverIsSilent(**a));
  EXPECT_TRUE((*a)->Close());  // after the timer: success, nothing more
}

// Counts closes that reach the direct socket.
class CloseCountingConn final : public platform::PacketConn {
 public:
  explicit CloseCountingConn(std::shared_ptr<platform::PacketConn> inner) : inner_(std::move(inner)) {}
  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t> b) override { return inner_->ReadFrom(b); }
  platform::Status WriteTo(std::span<const uint8_t> d, const UDPAddr& to) override { return inner_->WriteTo(d, to); }
  platform::Status SetReadDeadline(std::optional<platform::MonoTime> d) override { return inner_->SetReadDeadline(d); }
  UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::Status Close() override {
    ++closes;
    return inner_->Close();
  }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<platform::PacketConn> inner_;
};

TEST(LoopbackAdapterCloseTest, AllocationEndAndAdapterCloseCloseTheDirectSocketOnce) {
  std::shared_ptr<CloseCountingConn> counting;
  ScriptedRouteOptions o;
  o.wrapSocket = [&counting](std::shared_ptr<platform::PacketConn> socket) {
    counting = std::make_shared<CloseCountingConn>(std::move(socket));
    return counting;
  };
  auto r = ConnectScriptedRoute(o);
  ASSERT_TRUE(r) << r.error().Message();

  auto a = NewLoopbackAdapter(r->engine, "", "", "", 30s, r->state);
  ASSERT_TRUE(a) << a.error().Message();
  TurnClient client = clientOf(**a);
  ASSERT_TRUE(client.Allocate());
  // The client releases its allocation: the server closes the relay socket,
  // and through the shared wrapper the direct socket.
  auto released = client.Refresh(0);
  ASSERT_TRUE(released && released->isSuccess());
  ASSERT_TRUE(eventually([&] { return counting->closes.load() == 1; }));
  // No second allocation, even after the first was released.
  TurnClient again = clientOf(**a);
  auto second = again.Allocate();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("508"), std::string::npos) << second.error().Message();
  EXPECT_TRUE((*a)->Close());
  EXPECT_EQ(counting->closes.load(), 1);
}

}  // namespace
}  // namespace orbelune::adapter
