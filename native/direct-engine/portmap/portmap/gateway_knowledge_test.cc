#include "portmap/portmap/gateway_knowledge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "portmap/portmap/errors.h"
#include "portmap/portmap/manager.h"
#include "testing/manual_clock.h"
#include "testing/scripted_discovery.h"
#include "testing/scripted_gateway.h"
#include "testing/scripted_network.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::Error;
using platform::IPAddr;
using platform::Result;
using testing::ManualClock;
using testing::ScriptedDiscovery;
using testing::ScriptedGateway;
using testing::ScriptedNetwork;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr auto kWait = 10s;  // bound of every wait in these tests

const IPAddr kRouter = IPAddr::V4(192, 168, 1, 1);
const IPAddr kHost = IPAddr::V4(192, 168, 1, 20);

Result<GatewayList> gatewayOf(const std::string& type) {
  return GatewayList{std::make_shared<ScriptedGateway>(type)};
}

// The type of the first gateway learnt, or the error's message.
std::string firstType(const Result<GatewayList>& found) {
  if (!found) return found.error().Message();
  return found->empty() ? "" : found->front()->Type();
}

// Polls cond until it holds or the bounded wait runs out.
bool eventually(const std::function<bool()>& cond) {
  const auto until = platform::MonoClock::now() + kWait;
  while (!cond()) {
    if (platform::MonoClock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A knowledge over a scripted discovery, network and clock.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  std::shared_ptr<ScriptedNetwork> network =
      std::make_shared<ScriptedNetwork>(NetworkView{kRouter, std::vector<IPAddr>{kHost}});
  std::shared_ptr<ScriptedDiscovery> discovery;
  std::shared_ptr<GatewayKnowledge> knowledge;

  explicit Fixture(std::vector<Result<GatewayList>> answers)
      : discovery(std::make_shared<ScriptedDiscovery>(std::move(answers))),
        knowledge(GatewayKnowledge::New({discovery->Func(), network->Observer(), clock})) {}
  ~Fixture() { knowledge->Close(); }

  // How many discoveries ran in all: Close waits for the last to end.
  int runsInAll() {
    knowledge->Close();
    return discovery->Runs();
  }
  std::shared_ptr<Manager> manager() {
    Config c;
    c.Knowledge = knowledge;
    return NewManager(std::move(c), clock);
  }
};

TEST(GatewayKnowledge, LearntOnceThenReused) {
  Fixture f({gatewayOf("PCP")});
  f.discovery->Hold();
  f.knowledge->Refresh();  // the hello
  ASSERT_TRUE(f.discovery->AwaitRuns(1, kWait));
  f.knowledge->Refresh();  // a session starts on the same network while it runs
  f.discovery->Release();
  auto first = f.knowledge->Gateways(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->found.has_value());
  for (int session = 0; session < 3; ++session) {
    auto again = f.knowledge->Gateways(Context::Background());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(again->round, first->round);
    EXPECT_FALSE(again->waited);
    ASSERT_TRUE(again->found.has_value());
    EXPECT_EQ(*again->found, *first->found);  // the very same clients
  }
  EXPECT_EQ(f.runsInAll(), 1);
}

TEST(GatewayKnowledge, LearnsAgainWhenWhatItLearntMayNoLongerHold) {
  enum class Then {
    kReuse,               // the next call gets what was learnt
    kWaitForNew,          // the next call learns anew and waits for it
    kNewAlreadyStarted,   // learning starts at once; the next call gets its result
    kReuseWhileLearning,  // the next call starts learning and gets the old result meanwhile
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&, uint64_t round)> change;
    Then then;
  };
  const Case cases[] = {
      {"nothing changes", [](Fixture&, uint64_t) {}, Then::kReuse},
      {"the default route moves to another gateway",
       [](Fixture& f, uint64_t) { f.network->SetDefaultGateway(IPAddr::V4(192, 168, 1, 254)); }, Then::kWaitForNew},
      {"the default route goes", [](Fixture& f, uint64_t) { f.network->SetDefaultGateway(std::nullopt); },
       Then::kWaitForNew},
      {"the host's address changes",
       [](Fixture& f, uint64_t) { f.network->SetAddresses({IPAddr::V4(192, 168, 1, 21)}); }, Then::kWaitForNew},
      {"an address is added",
       [](Fixture& f, uint64_t) { f.network->SetAddresses({kHost, IPAddr::V4(10, 8, 0, 2)}); }, Then::kWaitForNew},
      {"a mapping on a learnt gateway fails", [](Fixture& f, uint64_t round) { f.knowledge->MappingFailed(round); },
       Then::kNewAlreadyStarted},
      {"a failure is reported of a discovery that is not the current one",
       [](Fixture& f, uint64_t round) { f.knowledge->MappingFailed(round + 1); }, Then::kReuse},
      {"4 min 59 s pass", [](Fixture& f, uint64_t) { f.clock->Advance(4min + 59s); }, Then::kReuse},
      {"5 minutes pass", [](Fixture& f, uint64_t) { f.clock->Advance(5min); }, Then::kReuseWhileLearning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({gatewayOf("PCP"), gatewayOf("NAT-PMP")});
    auto first = f.knowledge->Gateways(Context::Background());
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_EQ(firstType(first->found), "PCP");
    // A discovery that starts from here on waits for the test, so a call
    // that returns meanwhile cannot have waited for it.
    if (c.then == Then::kReuseWhileLearning) f.discovery->Hold();
    c.change(f, first->round);
    auto next = f.knowledge->Gateways(Context::Background());
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    switch (c.then) {
      case Then::kReuse:
        EXPECT_EQ(next->round, first->round);
        EXPECT_FALSE(next->waited);
        EXPECT_EQ(f.runsInAll(), 1);
        break;
      case Then::kWaitForNew:
      case Then::kNewAlreadyStarted:
        EXPECT_GT(next->round, first->round);
        if (c.then == Then::kWaitForNew) {
          EXPECT_TRUE(next->waited);
        }
        EXPECT_EQ(firstType(next->found), "NAT-PMP");
        EXPECT_EQ(f.runsInAll(), 2);
        break;
      case Then::kReuseWhileLearning:
        // The old result serves while the new one is learnt.
        EXPECT_EQ(next->round, first->round);
        EXPECT_EQ(firstType(next->found), "PCP");
        ASSERT_TRUE(f.discovery->AwaitRuns(2, kWait));
        f.discovery->Release();
        EXPECT_TRUE(eventually([&] {
          auto now = f.knowledge->Gateways(Context::Background());
          return now && firstType(now->found) == "NAT-PMP" && !now->waited;
        }));
        EXPECT_EQ(f.runsInAll(), 2);
        break;
    }
  }
}

TEST(GatewayKnowledge, ASessionWaitsOnlyForTheRunningDiscovery) {
  Fixture f({gatewayOf("PCP")});
  f.discovery->Hold();
  f.knowledge->Refresh();  // the hello
  ASSERT_TRUE(f.discovery->AwaitRuns(1, kWait));

  // Nothing can be known while the discovery is held: a session waits for
  // it, and one whose own budget ends first goes on without. The discovery
  // goes on for the next one.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    auto cut = f.knowledge->Gateways(ctx);
    cancel();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), platform::ErrDeadlineExceeded());
  }

  // Whether it is waiting already or comes just after the release, the next
  // session gets what that one discovery learnt.
  Result<GatewayKnowledge::Learnt> next = platform::Fail(Error::New("not run"));
  std::thread session([&] { next = f.knowledge->Gateways(Context::Background()); });
  f.discovery->Release();
  session.join();
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->round, 1u);
  EXPECT_EQ(firstType(next->found), "PCP");
  EXPECT_EQ(f.runsInAll(), 1);
}

TEST(GatewayKnowledge, CloseEndsTheDiscoveryAndEveryWait) {
  Fixture f({gatewayOf("PCP")});
  f.discovery->Hold();
  f.knowledge->Refresh();
  Result<GatewayKnowledge::Learnt> waited = platform::Fail(Error::New("not run"));
  std::thread session([&] { waited = f.knowledge->Gateways(Context::Background()); });
  ASSERT_TRUE(f.discovery->AwaitRuns(1, kWait));
  // The held discovery ends only through its context: Close cancels it.
  f.knowledge->Close();
  session.join();
  EXPECT_EQ(f.discovery->Ended(), 1);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), ErrKnowledgeClosed());
  f.knowledge->Refresh();
  EXPECT_EQ(f.knowledge->Gateways(Context::Background()).error(), ErrKnowledgeClosed());
  EXPECT_EQ(f.runsInAll(), 1);
}

// What the sessions' managers make of it: one discovery for all of them,
// one mapping each.

TEST(ManagerWithKnowledge, SessionsShareTheDiscoveryButNotTheirMappings) {
  auto gateway = std::make_shared<ScriptedGateway>("PCP");
  Fixture f({GatewayList{gateway}});
  auto a = f.manager(), b = f.manager();
  auto mappedA = a->Map(Context::Background(), 40000);
  auto mappedB = b->Map(Context::Background(), 40001);
  ASSERT_TRUE(mappedA.has_value()) << mappedA.error().Message();
  ASSERT_TRUE(mappedB.has_value()) << mappedB.error().Message();
  EXPECT_EQ(mappedA->InternalPort, 40000);
  EXPECT_EQ(mappedB->InternalPort, 40001);
  ASSERT_TRUE(a->Close().has_value());
  EXPECT_EQ(gateway->DeletedPorts(), std::vector<int>{40000});
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_EQ(gateway->DeletedPorts(), (std::vector<int>{40000, 40001}));
  EXPECT_EQ(gateway->Adds().size(), 2u);
  EXPECT_EQ(f.runsInAll(), 1);
}

TEST(ManagerWithKnowledge, AKnownNoneCostsNothing) {
  Fixture f({platform::Fail(ErrNoSupportedGateway())});
  ASSERT_TRUE(f.knowledge->Gateways(Context::Background()).has_value());
  for (int session = 0; session < 3; ++session) {
    auto m = f.manager();
    EXPECT_EQ(m->Map(Context::Background(), 40000).error(), ErrNoSupportedGateway());
  }
  EXPECT_EQ(f.runsInAll(), 1);
}

// A gateway learnt before the call that now refuses: what discovery finds
// now is tried within the same Map.
TEST(ManagerWithKnowledge, AKnownGatewayThatFailsIsLearntAgainWithinTheSameMap) {
  const Error refused = Error::New("pcp: MAP refused with result 2 (NOT_AUTHORIZED)");
  auto stale = std::make_shared<ScriptedGateway>("PCP");
  stale->onAdd = [refused](const Context&, const ScriptedGateway::AddCall&) -> Result<int> {
    return platform::Fail(refused);
  };
  auto fresh = std::make_shared<ScriptedGateway>("UPNP (IG2-IP1)");
  Fixture f({GatewayList{stale}, GatewayList{fresh}});
  ASSERT_TRUE(f.knowledge->Gateways(Context::Background()).has_value());  // learnt at the hello

  auto mapped = f.manager()->Map(Context::Background(), 40000);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(mapped->Protocol, "upnp-igd");
  EXPECT_EQ(stale->Adds().size(), 1u);
  EXPECT_EQ(fresh->Adds().size(), 1u);
  EXPECT_EQ(f.runsInAll(), 2);
}

// A gateway the call itself waited for is as fresh as it gets: its failure
// is the call's answer, and discovery runs again for the next session.
TEST(ManagerWithKnowledge, AFreshGatewayThatFailsIsLearntAgainForTheNextSession) {
  const Error refused = Error::New("pcp: MAP refused with result 8 (NO_RESOURCES)");
  auto busy = std::make_shared<ScriptedGateway>("PCP");
  busy->onAdd = [refused](const Context&, const ScriptedGateway::AddCall&) -> Result<int> {
    return platform::Fail(refused);
  };
  auto next = std::make_shared<ScriptedGateway>("PCP");
  Fixture f({GatewayList{busy}, GatewayList{next}});

  auto failed = f.manager()->Map(Context::Background(), 40000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(platform::Is(failed.error(), refused)) << failed.error().Message();
  EXPECT_EQ(busy->Adds().size(), 1u);
  ASSERT_TRUE(f.discovery->AwaitRuns(2, kWait));

  auto mapped = f.manager()->Map(Context::Background(), 40001);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(next->Adds().size(), 1u);
  EXPECT_EQ(f.runsInAll(), 2);
}

TEST(ManagerWithKnowledge, AFailedRenewalIsReported) {
  auto gateway = std::make_shared<ScriptedGateway>("PCP");
  auto adds = std::make_shared<std::atomic<int>>(0);
  gateway->onAdd = [adds](const Context&, const ScriptedGateway::AddCall& call) -> Result<int> {
    if (++*adds == 1) return call.internalPort;
    return platform::Fail(Error::New("pcp: gateway did not answer"));
  };
  Fixture f({GatewayList{gateway}});
  auto m = f.manager();
  ASSERT_TRUE(m->Map(Context::Background(), 40000).has_value());
  ASSERT_TRUE(f.clock->Fire(kWait));  // the renewal, which fails
  EXPECT_TRUE(f.discovery->AwaitRuns(2, kWait)) << "the failed renewal was not reported";
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_EQ(gateway->Deletes(), 1);
}

TEST(NetworkViewOf, KeepsTheIPv4AddressesOfInterfacesThatAreUp) {
  auto addrs = [](std::vector<std::string> texts) {
    std::vector<platform::InterfaceAddr> out;
    for (const auto& t : texts) out.push_back({IPAddr::Parse(t).value(), 24});
    return out;
  };
  std::vector<platform::Interface> interfaces(5);
  interfaces[0] = {.name = "lo", .up = true, .loopback = true, .addrs = addrs({"127.0.0.1", "::1"})};
  interfaces[1] = {.name = "eth0", .up = true, .addrs = addrs({"192.168.1.20", "fe80::1", "2001:470::5"})};
  interfaces[2] = {.name = "wlan0", .up = false, .addrs = addrs({"10.0.0.9"})};
  interfaces[3] = {.name = "tun0", .up = true, .addrs = addrs({"::ffff:10.8.0.2", "192.168.1.20"})};
  interfaces[4] = {.name = "broken", .up = true, .addrs = platform::Fail(Error::New("getifaddrs failed"))};
  const auto view = networkViewOf(interfaces, kRouter);
  EXPECT_EQ(view.defaultGateway, kRouter);
  EXPECT_EQ(view.addresses, (std::vector<IPAddr>{IPAddr::V4(10, 8, 0, 2), kHost}));

  const auto none = networkViewOf(platform::Fail(Error::New("no interfaces")), std::nullopt);
  EXPECT_EQ(none, NetworkView{});
}

}  // namespace
}  // namespace orbelune::portmap
