/*
 * Exercises Manager's life cycle through scripted gateways that record each add, address query and
 * delete. A test builds a Config, usually through Fixture with a fixed discovery list, calls Map
 * and Close, and then compares the results with what the gateways recorded. The rule behind most
 * of the delete counts is that a mapping which was made, or may have been made, is deleted unless
 * Map hands it to the caller, and a kept one is deleted by Close. The concurrency tests hold an
 * add open on a second thread so that Close or another Map meets a Map in progress.
 */
#include "portmap/portmap/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "portmap/portmap/errors.h"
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

// Polls cond until it holds or the bounded wait runs out.
bool eventually(const std::function<bool()>& cond) {
  // The deadline uses the real monotonic clock, since the conditions depend on other threads
  // making progress and the manual clock does not advance by itself.
  const auto until = platform::MonoClock::now() + 10s;
  while (!cond()) {
    if (platform::MonoClock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Managers built here share a clock that stands at kNow, so expiry times can be compared exactly.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  std::shared_ptr<Manager> manager(Config config) { return NewManager(std::move(config), clock); }
  std::shared_ptr<Manager> discovering(GatewayList gateways) {
    Config c;
    // The list is captured by value because the manager calls Discover during Map, after
    // discovering() has returned and its parameter is gone.
    c.Discover = [gateways](const Context&) -> platform::Result<GatewayList> { return gateways; };
    return manager(std::move(c));
  }
};

TEST(ManagerMap, PortZeroFailsBeforeAnythingElse) {
  Fixture f;
  auto g = std::make_shared<ScriptedGateway>("PCP");
  auto m = f.discovering({g});
  EXPECT_EQ(m->Map(Context::Background(), 0).error(), ErrMappedPortInvalid());
  ASSERT_TRUE(m->Close().has_value());
  // The port error still wins on a closed manager, so the port is checked before the closed state
  // as well as before any gateway call.
  EXPECT_EQ(m->Map(Context::Background(), 0).error(), ErrMappedPortInvalid());
  EXPECT_TRUE(g->Events().empty());
}

TEST(ManagerMap, MakesOneMappingThenRefusesUntilClosed) {
  Fixture f;
  auto g = std::make_shared<ScriptedGateway>("PCP");
  std::optional<platform::MonoTime> opDeadline;
  g->onAdd = [&opDeadline](const Context& ctx, const ScriptedGateway::AddCall&) -> platform::Result<int> {
    // The deadline is copied out of the operation's context so that it can be checked after Map
    // has returned.
    opDeadline = ctx.Deadline();
    return 41000;
  };
  auto m = f.discovering({g});
  // The operation starts somewhere between this moment and the check below, so a 3 s limit puts
  // its deadline between before + 3 s and the later now + 3 s.
  const auto before = platform::MonoClock::now();
  auto mapping = m->Map(Context::Background(), 40000);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Message();

  Mapping want;
  // The gateway calls itself "PCP", while the endpoint and the mapping carry the lower-case
  // protocol name.
  want.Endpoint = wire::Endpoint{"port-map", "203.0.113.7", 41000, "udp", "pcp"};
  want.InternalPort = 40000;
  want.ExternalPort = 41000;
  want.Protocol = "pcp";
  // The config sets no lease, so the 120 s here and in the add call below are the default.
  want.ExpiresAt = kNow + 120'000;
  EXPECT_EQ(*mapping, want);

  ASSERT_EQ(g->Adds().size(), 1u);
  const auto add = g->Adds()[0];
  EXPECT_EQ(add.protocol, "udp");
  EXPECT_EQ(add.internalPort, 40000);
  EXPECT_EQ(add.description, "orbelune-direct-udp-v1");
  EXPECT_EQ(add.lease, 120s);
  // Each gateway operation runs under the caller's context limited to 3 s.
  ASSERT_TRUE(opDeadline.has_value());
  EXPECT_LE(*opDeadline, platform::MonoClock::now() + 3s);
  EXPECT_GE(*opDeadline, before + 3s);

  // Another port makes no difference: one manager holds one mapping, and the refusal comes before
  // any gateway is asked, so the add count stays at 1.
  EXPECT_EQ(m->Map(Context::Background(), 40001).error(), ErrMappingAlreadyActive());
  EXPECT_EQ(g->Adds().size(), 1u);

  ASSERT_TRUE(m->Close().has_value());
  EXPECT_EQ(g->DeletedPorts(), std::vector<int>{40000});
  // Closing again succeeds without a second deletion.
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_EQ(g->Deletes(), 1);
  EXPECT_EQ(m->Map(Context::Background(), 40000).error(), ErrPortMapperClosed());
}

// How one scripted gateway behaves in a Map attempt.
enum class Behaviour { kOK, kAddFails, kPortZero, kPortTooHigh, kPrivateAddress, kAddressFails };

// Builds a gateway that fails at one chosen step. The two address behaviours take the default
// branch of the add, so the mapping is granted first and the failure comes only with the address
// query.
std::shared_ptr<ScriptedGateway> behaving(const std::string& type, Behaviour b, const Error& boom) {
  auto g = std::make_shared<ScriptedGateway>(type);
  g->onAdd = [b, boom](const Context&, const ScriptedGateway::AddCall& call) -> platform::Result<int> {
    switch (b) {
      case Behaviour::kAddFails:
        return platform::Fail(boom);
      case Behaviour::kPortZero:
        return 0;
      case Behaviour::kPortTooHigh:
        // 65536 is the first value that does not fit a port; cast to 16 bits it would become 0.
        return 65536;
      default:
        return call.internalPort;
    }
  };
  g->onExternal = [b, boom]() -> platform::Result<IPAddr> {
    if (b == Behaviour::kPrivateAddress) return IPAddr::V4(192, 168, 1, 2);
    if (b == Behaviour::kAddressFails) return platform::Fail(boom);
    return IPAddr::V4(203, 0, 113, 7);
  };
  return g;
}

// Each case lists gateways in discovery order and states how often each one is asked and told to
// delete. A refused add leaves nothing to delete, whereas a granted add with an unusable port or
// address is deleted before the next candidate is tried.
TEST(ManagerMap, TriesGatewaysInRankOrderAndReportsTheLastError) {
  const Error boom = Error::New("boom");
  struct GwSpec {
    std::string type;
    Behaviour behaviour;
    int wantAdds;
    int wantDeletes;
  };
  struct Case {
    const char* name;
    std::vector<GwSpec> discovered;  // in discovery order
    std::string wantProtocol;        // empty: failure
    std::string wantError;
  };
  // The expected order is PCP before NAT-PMP, whatever the discovery order. In the first case
  // NAT-PMP is discovered first, yet PCP still gets its one add and refuses before NAT-PMP
  // succeeds. Protocol names are matched without regard to case, so "PCP" and "pcp" count as the
  // same protocol and the second is skipped.
  const Case cases[] = {
      {"refused PCP, then NAT-PMP",
       {{"NAT-PMP", Behaviour::kOK, 1, 0}, {"PCP", Behaviour::kAddFails, 1, 0}},
       "nat-pmp",
       ""},
      {"port 0 is deleted and the next one tried",
       {{"PCP", Behaviour::kPortZero, 1, 1}, {"UPNP (IG2-IP1)", Behaviour::kOK, 1, 0}},
       "upnp-igd",
       ""},
      {"port above 65535",
       {{"UPNP (IG1-IP1)", Behaviour::kPortTooHigh, 1, 1}},
       "",
       "native-direct: upnp-igd gateway returned invalid external port"},
      {"private public address on the last candidate",
       {{"PCP", Behaviour::kPrivateAddress, 1, 1}},
       "",
       "native-direct: gateway returned a non-public address"},
      {"address query fails",
       {{"NAT-PMP", Behaviour::kAddressFails, 1, 1}},
       "",
       "native-direct: external gateway address: boom"},
      {"refusal is wrapped with the protocol",
       {{"PCP", Behaviour::kAddFails, 1, 0}},
       "",
       "native-direct: add pcp UDP mapping: boom"},
      {"only the last gateway's error is reported",
       {{"NAT-PMP", Behaviour::kPortZero, 1, 1}, {"PCP", Behaviour::kAddFails, 1, 0}},
       "",
       "native-direct: nat-pmp gateway returned invalid external port"},
      {"second of a protocol is never asked",
       {{"PCP", Behaviour::kAddFails, 1, 0}, {"pcp", Behaviour::kOK, 0, 0}},
       "",
       "native-direct: add pcp UDP mapping: boom"},
      {"only unrecognised types",
       {{"STUN", Behaviour::kOK, 0, 0}, {"", Behaviour::kOK, 0, 0}},
       "",
       "native-direct: no supported gateway found"},
  };
  for (const auto& c : cases) {
    Fixture f;
    GatewayList list;
    std::vector<std::shared_ptr<ScriptedGateway>> gateways;
    for (const auto& s : c.discovered) {
      gateways.push_back(behaving(s.type, s.behaviour, boom));
      list.push_back(gateways.back());
    }
    auto m = f.discovering(list);
    auto got = m->Map(Context::Background(), 40000);
    if (c.wantProtocol.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Protocol, c.wantProtocol) << c.name;
      EXPECT_EQ(got->Endpoint.MappingProtocol, c.wantProtocol) << c.name;
    }
    // The counts are taken while the manager is still open, so a successful gateway shows 0
    // deletes here; its deletion comes only with the reset below.
    for (size_t i = 0; i < gateways.size(); ++i) {
      EXPECT_EQ(static_cast<int>(gateways[i]->Adds().size()), c.discovered[i].wantAdds) << c.name << " #" << i;
      EXPECT_EQ(gateways[i]->Deletes(), c.discovered[i].wantDeletes) << c.name << " #" << i;
    }
    // A refusal keeps the gateway's error as its cause.
    if (!got && c.wantError.find("boom") != std::string::npos) {
      // The message match shows the wrapping text, and this shows that the original error can
      // still be found in the chain for callers that test for it.
      EXPECT_TRUE(platform::Is(got.error(), boom)) << c.name;
    }
    m.reset();  // closes: a kept mapping is deleted once more, nothing else
  }
}

// A failed attempt must not leave the manager marked as busy or mapped: the second Map on the same
// manager goes through the gateway again and succeeds.
TEST(ManagerMap, FailedMapLeavesTheManagerIdle) {
  Fixture f;
  auto g = std::make_shared<ScriptedGateway>("PCP");
  int calls = 0;
  g->onAdd = [&calls](const Context&, const ScriptedGateway::AddCall& call) -> platform::Result<int> {
    if (++calls == 1) return platform::Fail(Error::New("busy"));
    return call.internalPort;
  };
  auto m = f.discovering({g});
  EXPECT_FALSE(m->Map(Context::Background(), 40000).has_value());
  EXPECT_TRUE(m->Map(Context::Background(), 40000).has_value());
}

// Checks which source supplies the gateway. A configured gateway comes first, then the factory if
// at least one of the two addresses is known, and discovery last. A source that was chosen and
// fails ends the attempt; there is no fallback to the next one.
TEST(ManagerSelect, ConfiguredGatewayFactoryAndDiscovery) {
  const IPAddr gatewayIP = IPAddr::V4(192, 0, 2, 1);
  const IPAddr localIP = IPAddr::V4(192, 0, 2, 2);
  const Error factoryErr = Error::New("factory failed");
  const Error discoverErr = Error::New("discovery failed");
  // Names the gateway that should receive the add; with kNone no gateway may be asked at all.
  enum class Src { kNone, kConfigured, kFactory, kDiscovered };
  struct Case {
    const char* name;
    bool configured;
    std::string configuredType;
    bool factory;
    std::optional<IPAddr> gwIP, localIP;
    bool factoryFails, factoryNull, discoverFails;
    Src wantUsed;
    int wantFactoryCalls, wantDiscoverCalls;
    // Points at the error expected back; the comparison is with the error itself, so a wrapped one
    // would not do.
    const Error* wantErr;  // nullptr: success
  };
  const Case cases[] = {
      {"configured gateway alone", true, "PCP", true, gatewayIP, localIP, false, false, false, Src::kConfigured, 0, 0,
       nullptr},
      {"configured gateway of unknown type is never asked", true, "STUN", true, gatewayIP, localIP, false, false, false,
       Src::kNone, 0, 0, &ErrNoSupportedGateway()},
      {"factory with the gateway address only", false, "", true, gatewayIP, std::nullopt, false, false, false,
       Src::kFactory, 1, 0, nullptr},
      {"factory with the local address only", false, "", true, std::nullopt, localIP, false, false, false,
       Src::kFactory, 1, 0, nullptr},
      {"factory without addresses is ignored", false, "", true, std::nullopt, std::nullopt, false, false, false,
       Src::kDiscovered, 0, 1, nullptr},
      {"factory error unchanged", false, "", true, gatewayIP, localIP, true, false, false, Src::kNone, 1, 0,
       &factoryErr},
      {"factory without a gateway", false, "", true, gatewayIP, localIP, false, true, false, Src::kNone, 1, 0,
       &ErrNoSupportedGateway()},
      {"discovery error unchanged", false, "", false, std::nullopt, std::nullopt, false, false, true, Src::kNone, 0, 1,
       &discoverErr},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto configured = std::make_shared<ScriptedGateway>(c.configuredType);
    auto built = std::make_shared<ScriptedGateway>("NAT-PMP");
    auto discovered = std::make_shared<ScriptedGateway>("UPNP (IG2-IP1)");
    int factoryCalls = 0;
    int discoverCalls = 0;
    std::optional<IPAddr> seenGW, seenLocal;
    Config config;
    config.GatewayIP = c.gwIP;
    config.LocalIP = c.localIP;
    if (c.configured) config.Gateway = configured;
    if (c.factory) {
      // Capturing by reference is sound because the manager is declared after these locals and is
      // destroyed before them at the end of each iteration.
      config.Factory = [&](const Context&, std::optional<IPAddr> g,
                           std::optional<IPAddr> l) -> platform::Result<std::shared_ptr<Gateway>> {
        ++factoryCalls;
        seenGW = g;
        seenLocal = l;
        if (c.factoryFails) return platform::Fail(factoryErr);
        // A successful result holding a null pointer is a case of its own: Map must report that no
        // gateway is supported rather than call through it.
        if (c.factoryNull) return std::shared_ptr<Gateway>();
        return built;
      };
    }
    config.Discover = [&](const Context&) -> platform::Result<GatewayList> {
      ++discoverCalls;
      if (c.discoverFails) return platform::Fail(discoverErr);
      return GatewayList{discovered};
    };
    auto m = f.manager(std::move(config));
    auto got = m->Map(Context::Background(), 40000);
    EXPECT_EQ(factoryCalls, c.wantFactoryCalls) << c.name;
    EXPECT_EQ(discoverCalls, c.wantDiscoverCalls) << c.name;
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.wantErr) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name;
    }
    // The three gateways are separate objects, so their add counts show which source was really
    // used, even when Map succeeds either way.
    EXPECT_EQ(configured->Adds().size(), c.wantUsed == Src::kConfigured ? 1u : 0u) << c.name;
    EXPECT_EQ(built->Adds().size(), c.wantUsed == Src::kFactory ? 1u : 0u) << c.name;
    EXPECT_EQ(discovered->Adds().size(), c.wantUsed == Src::kDiscovered ? 1u : 0u) << c.name;
    if (c.wantFactoryCalls > 0) {
      // The factory must receive the addresses as configured, with a missing one still missing and
      // not filled in from elsewhere.
      EXPECT_EQ(seenGW, c.gwIP) << c.name;
      EXPECT_EQ(seenLocal, c.localIP) << c.name;
    }
  }
}

TEST(ManagerClose, IdleCloseMakesNoCallAndDeletionErrorsAreReturned) {
  Fixture f;
  auto idle = std::make_shared<ScriptedGateway>("PCP");
  auto m = f.discovering({idle});
  EXPECT_TRUE(m->Close().has_value());
  EXPECT_TRUE(m->Close().has_value());
  EXPECT_TRUE(idle->Events().empty());

  const Error refused = Error::New("delete refused");
  auto g = std::make_shared<ScriptedGateway>("PCP");
  // The gateway refuses every deletion, so a repeated attempt by a later Close would show up in
  // the delete count.
  g->onDelete = [refused](const Context&, int) -> platform::Status { return platform::Fail(refused); };
  auto m2 = f.discovering({g});
  ASSERT_TRUE(m2->Map(Context::Background(), 40000).has_value());
  auto closed = m2->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), refused);
  // The error is reported once. The manager counts as closed even though the deletion failed, so
  // this call neither repeats the error nor asks the gateway again.
  EXPECT_TRUE(m2->Close().has_value());  // closed all the same
  EXPECT_EQ(m2->Map(Context::Background(), 40000).error(), ErrPortMapperClosed());
  EXPECT_EQ(g->Deletes(), 1);
}

TEST(ManagerClose, DeletesUnderAFreshContext) {
  Fixture f;
  auto g = std::make_shared<ScriptedGateway>("PCP");
  std::optional<Error> ctxErrAtDelete;
  g->onDelete = [&ctxErrAtDelete](const Context& ctx, int) -> platform::Status {
    // An empty value means the context was still live during the deletion. It would also stay
    // empty if the callback never ran, which is why the delete count is checked as well.
    ctxErrAtDelete = ctx.Err();
    return platform::Ok();
  };
  auto m = f.discovering({g});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(m->Map(ctx, 40000).has_value());
  // Had Close reused the context given to Map, the deletion would start already cancelled.
  cancel();  // the session's context has ended by the time it closes
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_EQ(g->Deletes(), 1);
  EXPECT_FALSE(ctxErrAtDelete.has_value());
}

// A request whose time runs out before its answer may still have made the
// mapping on the gateway: Close deletes it as it deletes a kept one, and a
// Close that came first leaves it to the Map, which deletes it at once. The
// next gateway in rank, asked when no time is left, sent nothing and is not
// asked to delete anything.
TEST(ManagerClose, AMappingWhoseAnswerNeverCameIsDeleted) {
  // Nothing raises this signal, so the add returns only when its context ends, and then with that
  // context's error.
  const auto silentUntilTheEnd = [](const Context& ctx, const ScriptedGateway::AddCall&) -> platform::Result<int> {
    platform::Signal never;
    never.Wait(ctx);
    return platform::Fail(*ctx.Err());
  };
  struct Case {
    const char* name;
    int silentAdds;         // the first adds wait for their end; later ones are answered
    bool closeDuringAdd;    // Close runs while the first add still waits
    int maps;               // Map calls, each with its own short context
    std::vector<int> deletedBeforeClose;
    std::vector<int> deletedAfterClose;
  };
  // In the third case the first Map times out and the second keeps its mapping. Both concern
  // internal port 40000, so a single deletion covers the unanswered request and the kept mapping.
  // In the last case maps is 0, which makes the gateway refuse, though Map is still called once.
  const Case cases[] = {
      {"the time runs out, the session closes later", 1, false, 1, {}, {40000}},
      {"closed while waiting, then the time runs out", 1, true, 1, {40000}, {40000}},
      {"a later Map keeps a mapping: deleted once", 1, false, 2, {}, {40000}},
      {"refused at once: nothing to delete", 0, false, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto g = std::make_shared<ScriptedGateway>("PCP");
    g->onAdd = [&, calls = std::make_shared<int>(0)](const Context& ctx,
                                                     const ScriptedGateway::AddCall& call) -> platform::Result<int> {
      if ((*calls)++ < c.silentAdds) return silentUntilTheEnd(ctx, call);
      if (c.maps == 0) return platform::Fail(Error::New("refused"));
      return call.internalPort;
    };
    auto next = std::make_shared<ScriptedGateway>("NAT-PMP");
    next->onAdd = [](const Context& ctx, const ScriptedGateway::AddCall&) -> platform::Result<int> {
      // Once the time has run out this returns the context's error; in the refusing case the
      // context is still live and the gateway gives a plain refusal.
      return platform::Fail(ctx.Err().value_or(Error::New("refused")));
    };
    auto m = f.discovering({next, g});
    if (c.closeDuringAdd) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread mapper([&m, ctx = ctx] { EXPECT_FALSE(m->Map(ctx, 40000).has_value()); });
      // Close must not run before the add has reached the gateway, or Map would find the manager
      // closed and send nothing.
      ASSERT_TRUE(eventually([&] { return !g->Events().empty(); }));
      EXPECT_TRUE(m->Close().has_value());
      // Close has already returned by now, so it did not wait for the pending Map. Only this
      // cancellation ends the add, and Map then deletes the possible mapping before the join.
      cancel();
      mapper.join();
    } else {
      for (int i = 0; i < std::max(c.maps, 1); ++i) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
        // The result is ignored because it differs between cases: the third one's second call
        // succeeds and the other calls fail.
        static_cast<void>(m->Map(ctx, 40000));
      }
    }
    EXPECT_EQ(g->DeletedPorts(), c.deletedBeforeClose);
    // Where Map has already deleted the mapping, this second Close must leave the list at one
    // entry.
    EXPECT_TRUE(m->Close().has_value());
    EXPECT_EQ(g->DeletedPorts(), c.deletedAfterClose);
    EXPECT_EQ(next->Deletes(), 0);
  }
}

// Leaving the inner block drops the test's only reference to the manager without a call to Close,
// yet the mapping must be gone from the gateway afterwards.
TEST(ManagerClose, DestroyingAManagerClosesIt) {
  Fixture f;
  auto g = std::make_shared<ScriptedGateway>("PCP");
  {
    auto m = f.discovering({g});
    ASSERT_TRUE(m->Map(Context::Background(), 40000).has_value());
  }
  EXPECT_EQ(g->DeletedPorts(), std::vector<int>{40000});
}

// A gateway whose first AddPortMapping waits until the test releases it.
struct HeldGateway {
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>("PCP");
  platform::Signal release;
  explicit HeldGateway() {
    // The callback waits on its own copy of the signal while the test raises the member, so this
    // depends on copies of a Signal sharing one state.
    gateway->onAdd = [release = release, first = std::make_shared<bool>(true)](
                         const Context&, const ScriptedGateway::AddCall& call) mutable -> platform::Result<int> {
      // The exchange makes only the first add wait; later ones are answered at once. The 30 s
      // bound lets the thread finish even if the release never comes.
      if (std::exchange(*first, false)) release.WaitFor(30s);
      return call.internalPort;
    };
  }
  bool addStarted() const {
    auto ev = gateway->Events();
    return !ev.empty() && ev[0] == "add";
  }
};

// Close finds no mapping to delete and returns while the add is still held. The duty to clean up
// passes to Map, which sees the closed state once the add is granted, deletes port 40000 itself
// and reports that the manager is closed.
TEST(ManagerConcurrency, CloseDuringMapDeletesTheNewMapping) {
  Fixture f;
  HeldGateway held;
  auto m = f.discovering({held.gateway});
  platform::Result<Mapping> got = platform::Fail(Error::New("not run"));
  std::thread mapper([&] { got = m->Map(Context::Background(), 40000); });
  ASSERT_TRUE(eventually([&] { return held.addStarted(); }));
  EXPECT_TRUE(m->Close().has_value());  // nothing mapped yet: no gateway call
  EXPECT_EQ(held.gateway->Deletes(), 0);
  held.release.Raise();
  mapper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrPortMapperClosed());
  EXPECT_EQ(held.gateway->DeletedPorts(), std::vector<int>{40000});
}

// Both calls ask for internal port 40000, and deletions name the internal port, so a cleanup by
// the losing call would remove the mapping the winner has just returned.
TEST(ManagerConcurrency, ALosingMapNeverDeletesTheWinnersMapping) {
  Fixture f;
  HeldGateway held;
  auto m = f.discovering({held.gateway});
  platform::Result<Mapping> first = platform::Fail(Error::New("not run"));
  platform::Result<Mapping> second = platform::Fail(Error::New("not run"));
  std::thread a([&] { first = m->Map(Context::Background(), 40000); });
  ASSERT_TRUE(eventually([&] { return held.addStarted(); }));
  std::thread b([&] { second = m->Map(Context::Background(), 40000); });
  // Nothing waits for the second thread to enter Map, so it may arrive during the first call or
  // after it. Both orders must give the same outcome, with the loser never reaching the gateway.
  held.release.Raise();
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrMappingAlreadyActive());
  EXPECT_EQ(held.gateway->Adds().size(), 1u);
  EXPECT_EQ(held.gateway->Deletes(), 0);
}

}  // namespace
}  // namespace orbelune::portmap
