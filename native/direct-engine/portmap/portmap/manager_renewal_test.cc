/*
 * Drives the renewal side of Manager against a scripted gateway and a hand-driven clock. Map
 * places the first add and starts the background task, which then sleeps for an interval, calls
 * Renew and sleeps again. Firing the clock ends one such sleep, and awaiting the next recorded
 * wait proves that the renewal between the two has finished. Tests that never fire the clock keep
 * the task asleep, so their own Renew calls are the only ones to reach the gateway after Map.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "portmap/portmap/errors.h"
#include "portmap/portmap/manager.h"
#include "testing/manual_clock.h"
#include "testing/scripted_gateway.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::Error;
using platform::IPAddr;
using testing::ManualClock;
using testing::ScriptedGateway;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr auto kWait = 10s;  // bound of every wait in these tests

std::shared_ptr<Manager> managerWith(std::shared_ptr<Gateway> g, std::chrono::nanoseconds lease,
                                     std::shared_ptr<ManualClock> clock) {
  Config c;
  c.Gateway = std::move(g);
  c.Lease = lease;
  return NewManager(std::move(c), std::move(clock));
}

TEST(ManagerRenewal, AsksAgainEveryHalfLeaseForTheFullLease) {
  struct Case {
    std::chrono::nanoseconds lease;
    std::chrono::nanoseconds wantInterval;
  };
  // The interval is lease / 2 in whole nanoseconds: 3 s gives 1500 ms and 3 ns truncates to 1 ns.
  // Only 1 ns truncates to zero and takes the one-second fallback.
  const Case cases[] = {
      {120s, 60s},
      {3s, 1500ms},
      {1ns, 1s},  // half the lease is 0: one second
      {3ns, 1ns},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>(kNow);
    auto g = std::make_shared<ScriptedGateway>("PCP");
    auto m = managerWith(g, c.lease, clock);
    ASSERT_TRUE(m->Map(Context::Background(), 40000).has_value());
    for (int renewal = 1; renewal <= 3; ++renewal) {
      ASSERT_TRUE(clock->Fire(kWait)) << c.lease.count();
      // Wait number renewal + 1 is recorded only once Renew has returned and the task sleeps
      // again. Without this the next Fire or the Close could overtake a renewal still under way.
      ASSERT_TRUE(clock->AwaitWaits(renewal + 1, kWait)) << c.lease.count();
    }
    ASSERT_TRUE(m->Close().has_value());
    const auto adds = g->Adds();
    // Four adds are the one from Map plus three renewals.
    ASSERT_EQ(adds.size(), 4u) << c.lease.count();
    for (const auto& a : adds) {
      EXPECT_EQ(a.lease, c.lease);
      EXPECT_EQ(a.internalPort, 40000);
    }
    // The four recorded waits are the three that were fired and the last one, which Close
    // interrupts.
    for (const auto w : clock->Waits()) EXPECT_EQ(w, c.wantInterval) << c.lease.count();
    EXPECT_EQ(g->Deletes(), 1);
  }
}

TEST(ManagerRenewal, RenewUpdatesPortAddressAndExpiry) {
  auto clock = std::make_shared<ManualClock>(kNow);
  auto g = std::make_shared<ScriptedGateway>("UPNP (IG2-IP1)");
  auto calls = std::make_shared<int>(0);
  g->onAdd = [calls](const Context&, const ScriptedGateway::AddCall&) -> platform::Result<int> {
    // The add counter also selects the answer of onExternal below. Renew asks for the address
    // after the add, so the port and the address change together from the second add on.
    return ++*calls == 1 ? 41000 : 42000;
  };
  g->onExternal = [calls]() -> platform::Result<IPAddr> {
    return *calls == 1 ? IPAddr::V4(203, 0, 113, 7) : IPAddr::V4(198, 51, 100, 9);
  };
  auto m = managerWith(g, 120s, clock);
  auto first = m->Map(Context::Background(), 40000);
  ASSERT_TRUE(first.has_value());
  // Moving the clock by 60 s shows that the expiry is counted from the time of the renewal: 60,000
  // + 120,000 ms after kNow, not 120,000 ms after it.
  clock->SetNow(kNow + 60'000);
  auto renewed = m->Renew(Context::Background());
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  Mapping want = *first;
  want.ExternalPort = 42000;
  want.Endpoint.Port = 42000;
  want.Endpoint.Address = "198.51.100.9";
  want.ExpiresAt = kNow + 60'000 + 120'000;
  EXPECT_EQ(*renewed, want);
}

// Both ways a renewal can fail are covered, an error from the gateway and a successful answer with
// an unusable port. In each case Renew returns before it writes to active_, and the task goes back
// to sleep for the usual interval.
TEST(ManagerRenewal, AFailedRenewalChangesNothingAndIsRetriedNextInterval) {
  auto clock = std::make_shared<ManualClock>(kNow);
  auto g = std::make_shared<ScriptedGateway>("PCP");
  auto calls = std::make_shared<int>(0);
  g->onAdd = [calls](const Context&, const ScriptedGateway::AddCall&) -> platform::Result<int> {
    switch (++*calls) {
      case 1:
        return 41000;
      case 2:
        return platform::Fail(Error::New("gateway busy"));
      case 3:
        return 0;  // no usable port either
      default:
        return 41000;
    }
  };
  auto m = managerWith(g, 120s, clock);
  auto first = m->Map(Context::Background(), 40000);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(clock->Fire(kWait));           // renewal 2 fails
  ASSERT_TRUE(clock->AwaitWaits(2, kWait));  // ... and the task waits one interval more
  ASSERT_TRUE(clock->Fire(kWait));           // renewal 3 answers port 0
  ASSERT_TRUE(clock->AwaitWaits(3, kWait));
  EXPECT_EQ(g->Adds().size(), 3u);
  // The record is as Map left it: a direct renewal starts from it and, with
  // the clock unmoved, gives the same record back.
  auto again = m->Renew(Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(m->Close().has_value());
  // The deletion names the internal port 40000, not the external port 41000.
  EXPECT_EQ(g->DeletedPorts(), std::vector<int>{40000});
}

TEST(ManagerRenewal, RenewErrors) {
  const Error refused = Error::New("refused");
  auto clock = std::make_shared<ManualClock>(kNow);
  auto g = std::make_shared<ScriptedGateway>("NAT-PMP");
  auto script = std::make_shared<std::vector<platform::Result<int>>>();
  g->onAdd = [script](const Context&, const ScriptedGateway::AddCall& call) -> platform::Result<int> {
    // With no scripted answer left, the gateway grants the internal port as the external one, so
    // Map succeeds and the later address check is reached.
    if (script->empty()) return call.internalPort;
    auto r = script->front();
    script->erase(script->begin());
    return r;
  };
  auto private4 = std::make_shared<bool>(false);
  g->onExternal = [private4]() -> platform::Result<IPAddr> {
    return *private4 ? IPAddr::V4(10, 0, 0, 1) : IPAddr::V4(203, 0, 113, 7);
  };
  auto m = managerWith(g, 120s, clock);
  EXPECT_EQ(m->Renew(Context::Background()).error(), ErrNoSupportedGateway());  // nothing mapped
  ASSERT_TRUE(m->Map(Context::Background(), 40000).has_value());

  script->push_back(platform::Fail(refused));
  EXPECT_EQ(m->Renew(Context::Background()).error(), refused);  // unchanged
  script->push_back(0);
  EXPECT_EQ(m->Renew(Context::Background()).error(), ErrInvalidExternalPort());
  // 70000 is above 65535 and must be rejected before Renew casts the port to uint16_t, which would
  // turn it into 4464.
  script->push_back(70000);
  EXPECT_EQ(m->Renew(Context::Background()).error(), ErrInvalidExternalPort());
  *private4 = true;
  // The script is empty here, so the add succeeds with port 40000 and the failure comes from the
  // address lookup that follows.
  EXPECT_EQ(m->Renew(Context::Background()).error(), ErrNonPublicAddress());
  *private4 = false;
  ASSERT_TRUE(m->Close().has_value());
  // Renew tests closed_ before it looks for an active mapping, so a closed manager reports that it
  // is closed and not that it has no gateway.
  EXPECT_EQ(m->Renew(Context::Background()).error(), ErrPortMapperClosed());
  EXPECT_EQ(g->Deletes(), 1);  // failed renewals delete nothing
}

TEST(ManagerRenewal, CloseWaitsForARenewalUnderWayThenDeletesOnce) {
  auto clock = std::make_shared<ManualClock>(kNow);
  auto g = std::make_shared<ScriptedGateway>("PCP");
  auto renewing = std::make_shared<platform::Signal>();
  auto calls = std::make_shared<int>(0);
  g->onAdd = [calls, renewing](const Context& ctx, const ScriptedGateway::AddCall& call) -> platform::Result<int> {
    if (++*calls == 1) return call.internalPort;  // Map's
    // The renewal's hangs until its context ends.
    renewing->Raise();
    platform::Signal never;
    never.Wait(ctx);  // returns when the renewal's context ends
    return platform::Fail(*ctx.Err());
  };
  auto m = managerWith(g, 120s, clock);
  ASSERT_TRUE(m->Map(Context::Background(), 40000).has_value());
  ASSERT_TRUE(clock->Fire(kWait));
  ASSERT_TRUE(renewing->WaitFor(kWait));
  // Renew's operation context is derived from the task's, so ending the task's context also ends
  // the hanging add. Renew then returns without asking for the address, which is why no second
  // "external" appears among the events.
  ASSERT_TRUE(m->Close().has_value());
  // The renewal had ended before the deletion, and the deletion came once.
  EXPECT_EQ(g->Events(), (std::vector<std::string>{"add", "add-done", "external", "add", "add-done", "delete"}));
  EXPECT_EQ(g->Deletes(), 1);
}

TEST(ManagerRenewal, CloseDuringADirectRenewMakesItFail) {
  auto clock = std::make_shared<ManualClock>(kNow);
  auto g = std::make_shared<ScriptedGateway>("PCP");
  auto calls = std::make_shared<int>(0);
  auto inRenew = std::make_shared<platform::Signal>();
  auto release = std::make_shared<platform::Signal>();
  g->onAdd = [calls, inRenew, release](const Context&, const ScriptedGateway::AddCall& call) -> platform::Result<int> {
    // Add 1 belongs to Map and add 2 to the direct Renew, which is held here until Close has
    // returned.
    if (++*calls == 2) {
      inRenew->Raise();
      release->WaitFor(kWait);
    }
    return call.internalPort;
  };
  auto m = managerWith(g, 120s, clock);
  ASSERT_TRUE(m->Map(Context::Background(), 40000).has_value());
  // Starting from an unrelated error means the final comparison cannot pass unless Renew really
  // ran.
  platform::Result<Mapping> renewed = platform::Fail(Error::New("not run"));
  std::thread renewer([&] { renewed = m->Renew(Context::Background()); });
  ASSERT_TRUE(inRenew->WaitFor(kWait));
  // Close can finish while the add is held because Renew does not hold mu_ during gateway calls.
  // After the release Renew locks again, sees closed_ and drops its result instead of storing it.
  ASSERT_TRUE(m->Close().has_value());
  release->Raise();
  renewer.join();
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(renewed.error(), ErrPortMapperClosed());
  EXPECT_EQ(g->Deletes(), 1);
}

}  // namespace
}  // namespace orbelune::portmap
