// Engine construction, accessors, route waiting, hand-off and closing.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/loopback.h"
#include "testing/probe_peer.h"
#include "wire/rank.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::Is;
using platform::UDPAddr;
using testing::HostEndpoint;
using testing::MakeDescriptor;

constexpr uint64_t kGeneration = 6;

wire::Endpoint srflx(const char* address, uint16_t port) {
  return wire::Endpoint{.Type = "srflx", .Address = address, .Port = port, .Transport = "udp", .MappingProtocol = ""};
}

// An engine over a loopback socket and a silent scripted peer as its remote.
struct Fixture {
  std::shared_ptr<platform::UDPSocket> socket = testing::BindLoopbackUDP();
  wire::Descriptor local = MakeDescriptor(kGeneration, {HostEndpoint(socket->LocalAddr())});
  std::shared_ptr<Engine> engine = *NewEngine(socket, local);
  std::unique_ptr<testing::ProbePeer> peer = *testing::ProbePeer::Bind();
  wire::Descriptor remote = MakeDescriptor(kGeneration, {HostEndpoint(peer->Addr())}, 60'000, "peer-b", "peer-a");

  // Connects the engine as a peer does: a request of the peer's own, then
  // the answer to the engine's first request.
  void connect() {
    ASSERT_TRUE(engine->StartProbe(platform::UnixMillis(), remote));
    auto request = peer->NextProbe(wire::kProbeRequest, std::chrono::seconds(5));
    ASSERT_TRUE(request) << request.error().Message();
    auto own = wire::newProbe(wire::kProbeRequest, kGeneration, local.ExpiresAt, testing::CapabilityOf(local));
    ASSERT_TRUE(own);
    ASSERT_TRUE(peer->SendProbe(*own, request->source));
    wire::Probe response = request->probe;
    response.Kind = wire::kProbeReply;
    response.Capability = testing::CapabilityOf(remote);
    ASSERT_TRUE(peer->SendProbe(response, request->source));
    auto [state, st] = engine->WaitRoute(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST(NewEngineTest, ExpiredDescriptorClosesTheSuppliedSocket) {
  auto socket = testing::BindLoopbackUDP();
  auto local = MakeDescriptor(kGeneration, {HostEndpoint(socket->LocalAddr())});
  local.ExpiresAt = platform::UnixMillis();
  auto engine = NewEngine(socket, local);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(Is(engine.error(), wire::ErrDescriptorExpired()));
  auto st = socket->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), platform::ErrConnClosed()));
}

TEST(NewEngineTest, BadCapabilityIsReturnedUnchanged) {
  auto socket = testing::BindLoopbackUDP();
  auto local = MakeDescriptor(kGeneration, {HostEndpoint(socket->LocalAddr())});
  local.Capability += "=";
  auto engine = NewEngine(socket, local);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(Is(engine.error(), wire::ErrCapabilityLength()));
}

TEST(NewEngineTest, BindsItsOwnSocketWhenNoneIsGiven) {
  auto local = MakeDescriptor(kGeneration, {srflx("198.51.100.7", 5000)});
  auto engine = NewEngine(nullptr, local);
  ASSERT_TRUE(engine) << engine.error().Message();
  const RouteState state = (*engine)->State();
  EXPECT_EQ(state.Status, kRouteIdle);
  EXPECT_EQ(state.Generation, kGeneration);
  auto addr = UDPAddr::Parse(state.LocalAddr);
  ASSERT_TRUE(addr) << state.LocalAddr;
  EXPECT_NE(addr->port, 0);
  EXPECT_EQ(state.LocalAddr, (*engine)->Conn()->LocalAddr().String());
  EXPECT_EQ((*engine)->LocalDescriptor(), local);
  EXPECT_EQ((*engine)->Generation(), kGeneration);
}

TEST(SetLocalEndpointsTest, ValidatesFirstThenChecksTheEngine) {
  Fixture f;
  EXPECT_TRUE(Is(f.engine->SetLocalEndpoints({}).error(), wire::ErrCandidateInputCount()));

  // 20 valid endpoints: 16 are kept, in ranked order.
  std::vector<wire::Endpoint> many;
  for (uint16_t i = 0; i < 20; ++i) many.push_back(srflx("198.51.100.7", static_cast<uint16_t>(6000 - i)));
  ASSERT_TRUE(f.engine->SetLocalEndpoints(many));
  EXPECT_EQ(f.engine->LocalDescriptor().Endpoints, wire::RankEndpoints(many));
  EXPECT_EQ(f.engine->LocalDescriptor().Endpoints.size(), 16u);
  EXPECT_EQ(f.engine->LocalDescriptor().Endpoints.front().Port, 5981);

  ASSERT_TRUE(f.engine->SetLocalEndpoints(std::vector{HostEndpoint(f.socket->LocalAddr())}));
  ASSERT_TRUE(f.engine->StartProbe(platform::UnixMillis(), f.remote));
  EXPECT_TRUE(Is(f.engine->SetLocalEndpoints(many).error(), ErrEngineBusy()));

  ASSERT_TRUE(f.engine->Close());
  EXPECT_TRUE(Is(f.engine->SetLocalEndpoints(many).error(), ErrEngineClosed()));
  EXPECT_TRUE(Is(f.engine->SetLocalEndpoints({}).error(), wire::ErrCandidateInputCount()));
}

TEST(StartProbeTest, RefusalsInOrder) {
  Fixture f;
  const int64_t now = platform::UnixMillis();

  auto expired = f.remote;
  expired.ExpiresAt = now;
  EXPECT_TRUE(Is(f.engine->StartProbe(now, expired).error(), wire::ErrDescriptorExpired()));

  auto selected = f.remote;
  selected.State = "probe-selected";
  selected.Endpoints.push_back(HostEndpoint(f.socket->LocalAddr()));
  EXPECT_TRUE(Is(f.engine->StartProbe(now, selected).error(), ErrOnlyDescriptorStarts()));

  auto newer = f.remote;
  newer.Generation = kGeneration + 1;
  EXPECT_TRUE(Is(f.engine->StartProbe(now, newer).error(), ErrStaleGeneration()));
  EXPECT_EQ(f.engine->State().Status, kRouteIdle);

  ASSERT_TRUE(f.engine->StartProbe(now, f.remote));
  const RouteState probing = f.engine->State();
  EXPECT_EQ(probing.Status, kRouteProbing);
  EXPECT_EQ(probing.LocalAddr, f.socket->LocalAddr().String());
  EXPECT_EQ(f.engine->Expiries().Remote, f.remote.ExpiresAt);
  EXPECT_EQ(f.engine->Expiries().Local, f.local.ExpiresAt);
  EXPECT_TRUE(Is(f.engine->StartProbe(now, f.remote).error(), ErrEngineBusy()));

  ASSERT_TRUE(f.engine->Close());
  EXPECT_TRUE(Is(f.engine->StartProbe(now, f.remote).error(), ErrEngineClosed()));
}

TEST(WaitRouteTest, IdleEngineIsNotWaitedOn) {
  Fixture f;
  auto [state, st] = f.engine->WaitRoute(Context::Background());
  EXPECT_EQ(state.Status, kRouteIdle);
  EXPECT_TRUE(Is(st.error(), ErrDirectRouteUnavailable()));
  EXPECT_EQ(f.engine->Expiries().Remote, 0);
}

TEST(WaitRouteTest, ConnectedEngineAnswersAtOnceEveryTime) {
  Fixture f;
  f.connect();
  for (int i = 0; i < 3; ++i) {
    auto [state, st] = f.engine->WaitRoute(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(state.Status, kRouteConnected);
    EXPECT_EQ(state.Reason, kReasonBidirectionalProbe);
    EXPECT_EQ(state.Peer, HostEndpoint(f.peer->Addr()));
  }
}

TEST(WaitRouteTest, ContextEndingWhileProbingGivesItsError) {
  Fixture f;
  ASSERT_TRUE(f.engine->StartProbe(platform::UnixMillis(), f.remote));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [state, st] = f.engine->WaitRoute(ctx);
  EXPECT_EQ(state, RouteState{});
  EXPECT_TRUE(Is(st.error(), platform::ErrCanceled()));
}

TEST(WaitRouteTest, CloseHandsWaitersTheClosedState) {
  // Registration of a waiter is not observable from outside, so Close runs
  // after a growing head start; a waiter that registered too late would see
  // only its context end, and the next round gives it more time.
  for (int ms : {10, 200, 1000}) {
    const std::chrono::milliseconds headStart(ms);
    Fixture f;
    ASSERT_TRUE(f.engine->StartProbe(platform::UnixMillis(), f.remote));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), headStart + std::chrono::seconds(3));
    std::pair<RouteState, platform::Status> got{RouteState{}, platform::Ok()};
    std::thread waiter([&, ctx = ctx] { got = f.engine->WaitRoute(ctx); });
    std::this_thread::sleep_for(headStart);
    ASSERT_TRUE(f.engine->Close());
    waiter.join();
    cancel();
    ASSERT_FALSE(got.second);
    if (Is(got.second.error(), platform::ErrDeadlineExceeded())) continue;
    EXPECT_TRUE(Is(got.second.error(), ErrDirectRouteUnavailable()));
    EXPECT_EQ(got.first.Status, kRouteUnavailable);
    EXPECT_EQ(got.first.Reason, kReasonClosed);
    EXPECT_EQ(got.first.Generation, kGeneration);
    EXPECT_EQ(f.engine->State().Status, kRouteProbing);

    // A wait that starts after Close ends only with its context.
    auto [late, lateCancel] = Context::WithCancel(Context::Background());
    lateCancel();
    auto [lateState, lateSt] = f.engine->WaitRoute(late);
    EXPECT_TRUE(Is(lateSt.error(), platform::ErrCanceled()));
    return;
  }
  FAIL() << "the waiter never registered before Close";
}

TEST(TakeSelectedConnTest, ChecksInOrderAndHandsOverOnce) {
  Fixture f;
  EXPECT_TRUE(Is(f.engine->TakeSelectedConn().error(), ErrRouteNotConnected()));
  f.connect();
  auto taken = f.engine->TakeSelectedConn();
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->Conn, f.socket);
  EXPECT_EQ(taken->Peer, HostEndpoint(f.peer->Addr()));
  EXPECT_TRUE(Is(f.engine->TakeSelectedConn().error(), ErrEngineBusy()));
  EXPECT_EQ(f.engine->State().Status, kRouteConnected);

  // The reader is gone: the taker reads the peer's datagrams itself.
  ASSERT_TRUE(taken->Conn->SetReadDeadline(platform::MonoClock::now() + std::chrono::seconds(5)));
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(f.peer->Send(hello, f.socket->LocalAddr()));
  std::array<uint8_t, 64> buf{};
  auto got = taken->Conn->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->n, 2u);

  // Close still closes the handed-off socket, and only once.
  ASSERT_TRUE(f.engine->Close());
  ASSERT_TRUE(f.engine->Close());
  EXPECT_TRUE(Is(f.socket->Close().error(), platform::ErrConnClosed()));
  EXPECT_TRUE(Is(f.engine->TakeSelectedConn().error(), ErrEngineClosed()));
}

TEST(CloseTest, AlreadyClosedSocketIsNotAnError) {
  Fixture f;
  ASSERT_TRUE(f.socket->Close());
  EXPECT_TRUE(f.engine->Close());
  EXPECT_EQ(f.engine->State().Status, kRouteIdle);
}

}  // namespace
}  // namespace orbelune::engine
