// Two engines on loopback, each handing its route to an adapter as a session
// does the moment it connects, with one TURN client per side: whichever side
// connects first, the other still connects (its probe requests are answered
// after the hand-off), and datagrams cross client A -> server A -> the
// direct path -> server B -> client B, both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "adapter/loopback_adapter.h"
#include "platform/context.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/route_helper.h"
#include "testing/test_values.h"
#include "testing/turn_client.h"
#include "wire/endpoint.h"

namespace orbelune::adapter {
namespace {

using namespace std::chrono_literals;
using platform::IPAddr;
using platform::UDPAddr;
using testing::TurnClient;

constexpr uint64_t kGeneration = 9;
// Past the probe train's last burst and final wait: a side that was never
// answered has failed by then.
constexpr auto kRouteWait = 30s;

std::shared_ptr<platform::UDPSocket> bindLoopback() {
  auto s = platform::BindUDP(UDPAddr{IPAddr::V4Loopback(), 0}, platform::BindFamily::kIPv4);
  return s ? std::shared_ptr<platform::UDPSocket>(std::move(*s)) : nullptr;
}

// One side as the session runs it: start probing after `delay`, wait for the
// route, and hand it to a new adapter at once.
struct Side {
  std::shared_ptr<platform::UDPSocket> socket;
  wire::Descriptor local;
  std::shared_ptr<engine::Engine> engine;
  engine::RouteState state;
  std::optional<platform::Error> err;
  std::shared_ptr<LoopbackAdapter> adapter;

  void run(std::chrono::milliseconds delay, const wire::Descriptor& remote) {
    std::this_thread::sleep_for(delay);
    if (auto st = engine->StartProbe(platform::UnixMillis(), remote); !st) {
      err = st.error();
      return;
    }
    auto [s, st] = engine->WaitRoute(platform::Context::WithTimeout(platform::Context::Background(), kRouteWait).first);
    state = s;
    if (!st) {
      err = st.error();
      return;
    }
    auto a = NewLoopbackAdapter(engine, "", "", "", 60s, state);
    if (!a) {
      err = a.error();
      return;
    }
    adapter = *a;
  }
};

class TwoEnginesTest : public ::testing::TestWithParam<int> {};

TEST_P(TwoEnginesTest, BothConnectAndRelayEndToEnd) {
  Side a, b;
  a.socket = bindLoopback();
  b.socket = bindLoopback();
  ASSERT_TRUE(a.socket && b.socket);
  a.local = testing::MakeDescriptor(kGeneration, {testing::HostEndpoint(a.socket->LocalAddr())}, 60'000, "a", "b");
  b.local = testing::MakeDescriptor(kGeneration, {testing::HostEndpoint(b.socket->LocalAddr())}, 60'000, "b", "a");
  auto ea = engine::NewEngine(a.socket, a.local);
  auto eb = engine::NewEngine(b.socket, b.local);
  ASSERT_TRUE(ea && eb);
  a.engine = *ea;
  b.engine = *eb;

  // A starts first; B follows GetParam() milliseconds later.
  std::thread ta([&] { a.run(0ms, b.local); });
  std::thread tb([&] { b.run(std::chrono::milliseconds(GetParam()), a.local); });
  ta.join();
  tb.join();
  ASSERT_FALSE(a.err) << "A: " << a.err->Message() << " (" << a.state.Status << ", " << a.state.Reason << ")";
  ASSERT_FALSE(b.err) << "B: " << b.err->Message() << " (" << b.state.Status << ", " << b.state.Reason << ")";
  EXPECT_EQ(a.state.Peer, testing::HostEndpoint(b.socket->LocalAddr()));
  EXPECT_EQ(b.state.Peer, testing::HostEndpoint(a.socket->LocalAddr()));

  // One TURN client per side, each relaying to the other side's socket.
  auto clientOf = [](const Side& s) {
    const LoopbackCredentials c = s.adapter->Credentials();
    auto socket = bindLoopback();
    return TurnClient(socket, UDPAddr{*IPAddr::Parse(c.Address), c.Port}, c.Username, c.Password);
  };
  TurnClient ca = clientOf(a);
  TurnClient cb = clientOf(b);
  for (auto [client, side] : {std::pair{&ca, &a}, std::pair{&cb, &b}}) {
    auto relayed = client->Allocate();
    ASSERT_TRUE(relayed) << relayed.error().Message();
    EXPECT_EQ(*relayed, side->socket->LocalAddr());
    auto bound = client->ChannelBind(0x4000, wire::endpointToUDPAddr(side->state.Peer));
    ASSERT_TRUE(bound && bound->isSuccess());
  }
  for (int i = 0; i < 3; ++i) {
    const std::string there = "a to b " + std::to_string(i);
    const std::string back = "b to a " + std::to_string(i);
    ASSERT_TRUE(ca.SendChannelData(0x4000, bytes(there)));
    auto atB = cb.Receive(kTestWait);
    ASSERT_TRUE(atB) << atB.error().Message();
    EXPECT_EQ(std::string(atB->data.begin(), atB->data.end()), there);
    ASSERT_TRUE(cb.SendChannelData(0x4000, bytes(back)));
    auto atA = ca.Receive(kTestWait);
    ASSERT_TRUE(atA) << atA.error().Message();
    EXPECT_EQ(std::string(atA->data.begin(), atA->data.end()), back);
  }
}

INSTANTIATE_TEST_SUITE_P(StartGaps, TwoEnginesTest, ::testing::Values(0, 5, 50, 500, 2000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace orbelune::adapter
