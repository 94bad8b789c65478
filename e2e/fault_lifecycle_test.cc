// Faults over a session's life, against the real executable behind a home
// gateway (testing::GatewayLab): the peer vanishes after the connection, the
// relay's lifetime ends under busy clients, the host stops reading events,
// and six sessions are started and retired over and over. Each time the
// engine must go on answering, release what it owns (sockets, relays,
// gateway mappings, threads) and report in the order of the protocol: a
// session's own events in their order, and each engine-wide status after the
// peer status it repeats.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "testing/gateway_lab.h"
#include "testing/gateway_pair.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/netns_socket.h"
#include "testing/relay_load.h"
#include "testing/turn_client.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using lab::Holdings;
using lab::holdingsOf;
using lab::kSanitized;
using lab::StartParams;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

const std::string kTokenA = "LifecycleHostA_0123456789abcdefghij";
const std::string kTokenB = "LifecycleHostB_0123456789abcdefghij";
// On the internet, where nothing listens: a peer that never answers.
constexpr const char* kSilentPeer = "203.0.113.10:9";

// What a sanitizer's runtime adds on top of the engine's own holdings.
// ThreadSanitizer starts a thread of its own once the process has started
// others, and it stays. AddressSanitizer keeps freed memory in a quarantine
// of up to 256 MiB before reusing it, so resident memory grows with the
// churn whatever the engine does (LeakSanitizer checks the engine's leaks
// at its exit instead, where a leak changes the exit status).
#if defined(__SANITIZE_THREAD__)
#define ORBELUNE_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define ORBELUNE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBELUNE_TSAN 1
#elif __has_feature(address_sanitizer)
#define ORBELUNE_ASAN 1
#endif
#endif
#if defined(ORBELUNE_TSAN)
constexpr long kRuntimeThreads = 1;
constexpr long kRssSlackKiB = 64 * 1024;
#elif defined(ORBELUNE_ASAN)
constexpr long kRuntimeThreads = 0;
constexpr long kRssSlackKiB = 320 * 1024;
#else
constexpr long kRuntimeThreads = 0;
constexpr long kRssSlackKiB = 4 * 1024;  // the normal build: a real bound
#endif

// Once its sessions are gone, an engine gives back their sockets and
// threads; tasks that are ending may take a moment, so this waits (bounded)
// for the files and threads to come down to `before` and then samples.
Holdings settledHoldings(const testing::EngineProcess& p, const Holdings& before) {
  testing::WaitFor(
      [&] {
        const Holdings now = holdingsOf(p);
        return now.files <= before.files && now.threads <= before.threads + kRuntimeThreads;
      },
      10s);
  return holdingsOf(p);
}

void expectNoGrowth(const Holdings& before, const Holdings& after) {
  EXPECT_LE(after.files, before.files) << before.text() << " -> " << after.text();
  EXPECT_LE(after.threads, before.threads + kRuntimeThreads) << before.text() << " -> " << after.text();
  EXPECT_LE(after.rssKiB, before.rssKiB + kRssSlackKiB) << before.text() << " -> " << after.text();
}

// A host's events split by session ("peer/generation"), each session's in
// the order they were read. An engine-wide status goes to the session whose
// peer status it repeats: the first "probing" of a session, "connected",
// and every "unavailable" but a retire's are followed by one.
struct SessionLog {
  std::map<std::string, std::vector<std::string>> sessions;
  std::vector<std::string> faults;
};

SessionLog splitBySession(const std::vector<Event>& history) {
  SessionLog log;
  std::map<std::string, std::deque<std::string>> awaiting;  // engine-wide summary -> sessions owed it
  for (const Event& e : history) {
    const std::string type = e.type(), summary = e.summary();
    if (type == kStatusType) {
      if (summary == "status attested") continue;
      auto& owed = awaiting[summary];
      if (owed.empty()) {
        log.faults.push_back("\"" + summary + "\" without a peer status before it");
        continue;
      }
      log.sessions[owed.front()].push_back(summary);
      owed.pop_front();
      continue;
    }
    if (type != kPeerStatusType && type != kSignalType && type != kLoopbackICEType) {
      log.faults.push_back("an event of no session: " + e.line);
      continue;
    }
    const std::string key = e.str("peerId") + "/" + std::string(e.raw("generation"));
    auto& own = log.sessions[key];
    own.push_back(summary);
    if (type != kPeerStatusType || summary == "peer-status unavailable generation-retired") continue;
    if (summary == "peer-status probing" && std::count(own.begin(), own.end(), summary) > 1) continue;
    awaiting["status" + summary.substr(std::string_view("peer-status").size())].push_back(key);
  }
  for (const auto& [summary, owed] : awaiting) {
    for (const auto& key : owed) log.faults.push_back(key + " never followed by \"" + summary + "\"");
  }
  return log;
}

// The events of one session, by how it went.
const std::vector<std::string> kStarted = {"peer-status probing", "status probing", "signal descriptor"};
std::vector<std::string> started(std::vector<std::string> rest) {
  std::vector<std::string> all = kStarted;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}
const std::vector<std::string> kConnectedThenRetired =
    started({"peer-status probing", "signal probe-selected", "loopback", "peer-status connected", "status connected",
             "peer-status unavailable generation-retired"});
const std::vector<std::string> kRetiredWhileWaiting = started({"peer-status unavailable generation-retired"});
const std::vector<std::string> kRetiredWhileProbing =
    started({"peer-status probing", "peer-status unavailable generation-retired",
             "peer-status unavailable direct-unavailable", "status unavailable direct-unavailable"});
const std::vector<std::string> kExpiredWhileWaiting =
    started({"peer-status unavailable descriptor-expired", "status unavailable descriptor-expired"});
// A session whose gathering outlasts its expiry reports without publishing.
const std::vector<std::string> kExpiredWhileGathering = {"peer-status probing", "status probing",
                                                         "peer-status unavailable descriptor-expired",
                                                         "status unavailable descriptor-expired"};

// Reads the events of the hosts as they come, handing each to `on`, until
// `done` holds; false when timeout passes first.
bool pumpEvents(const std::vector<EngineHost*>& hosts, const std::function<void(EngineHost&, const Event&)>& on,
                const std::function<bool()>& done, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    for (EngineHost* host : hosts) {
      if (auto e = host->next(1ms)) on(*host, *e);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

// A gateway lab of its own with a connected pair behind it; the lab comes
// first, so that it outlives the engines.
struct PairInLab {
  std::unique_ptr<testing::GatewayLab> gw;
  lab::ConnectedGatewayPair c;
};

platform::Result<PairInLab> connectInFreshLab(StartParams params = {}) {
  auto gw = testing::GatewayLab::Start({});
  if (!gw) return platform::Fail(gw.error());
  auto c = lab::connectBehindGateway(**gw, kTokenA, kTokenB, std::move(params));
  if (!c) return platform::Fail(c.error());
  return PairInLab{std::move(*gw), std::move(*c)};
}

TEST(FaultLifecycleTest, PeerVanishesAfterConnection) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  struct Way {
    const char* name;
    std::function<void(const testing::GatewayLab&, lab::ConnectedGatewayPair&)> vanish;
  };
  const Way ways[] = {
      {"its engine is killed",
       [](const testing::GatewayLab&, lab::ConnectedGatewayPair& c) {
         ::kill(c.pair.b->process().pid(), SIGKILL);
       }},
      {"its host retires the session",
       [](const testing::GatewayLab&, lab::ConnectedGatewayPair& c) {
         ASSERT_TRUE(c.pair.b->send(lab::retireCommand(kTokenB, c.pair.paramsB.to, c.pair.paramsB.generation)).has_value());
         ASSERT_TRUE(c.pair.b->waitFor("peer-status unavailable generation-retired", 10s).has_value());
       }},
      {"the path to it goes silent",
       [](const testing::GatewayLab& gw, lab::ConnectedGatewayPair&) {
         auto st = gw.Router().Run({"nft", "insert", "rule", "inet", "labfilter", "forward", "drop"});
         ASSERT_TRUE(st.has_value()) << st.error().Message();
       }},
  };
  constexpr int kDatagrams = 200;
  std::string held;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    auto made = connectInFreshLab();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    const testing::GatewayLab& gw = *made->gw;
    lab::ConnectedGatewayPair& c = made->c;
    EngineHost& a = *c.pair.a;
    const uint16_t sessionPort = lab::sessionPort(c.signalA), loopbackPort = lab::loopbackPort(c.loopbackA);

    w.vanish(gw, c);
    // The host's stack goes on sending through the relay for a while.
    const std::vector<uint8_t> data(100, 0x5a);
    for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(c.relayA.client->SendIndication(c.relayA.peer, data).has_value());
    // The relay still serves its allocation, and the engine says nothing.
    auto refresh = c.relayA.client->Refresh(60);
    ASSERT_TRUE(refresh.has_value()) << refresh.error().Message();
    EXPECT_TRUE(refresh->isSuccess()) << refresh->code;
    EXPECT_EQ(lab::drainToStatus(a), std::vector<std::string>{});

    // A new session still gathers and publishes.
    auto carol = lab::startWaiting(a, gw, 60s);
    ASSERT_TRUE(carol.has_value()) << carol.error().Message();

    // Retiring the vanished peer's session releases all it held, now.
    ASSERT_TRUE(a.send(lab::retireCommand(kTokenA, c.pair.paramsA.to, c.pair.paramsA.generation)).has_value());
    EXPECT_EQ(lab::drainToStatus(a), std::vector<std::string>{"peer-status unavailable generation-retired"});
    lab::expectSessionReleased(gw, sessionPort, loopbackPort);
    EXPECT_TRUE(lab::forwardedLocalPorts(gw).contains(carol->port)) << "the other session lost its mapping";
    auto closed = testing::UDPPortRefuses(gw.Client(), c.relayA.server, 10s);
    ASSERT_TRUE(closed.has_value()) << closed.error().Message();
    EXPECT_TRUE(*closed) << "the retired relay's port does not refuse datagrams";

    ASSERT_TRUE(a.send(lab::retireCommand(kTokenA, "carol", carol->params.generation)).has_value());
    EXPECT_EQ(lab::drainToStatus(a), std::vector<std::string>{"peer-status unavailable generation-retired"});
    lab::expectSessionReleased(gw, carol->port, 0);
    const Holdings after = settledHoldings(a.process(), c.beforeA);
    expectNoGrowth(c.beforeA, after);

    SessionLog log = splitBySession(a.history());
    EXPECT_EQ(log.faults, std::vector<std::string>{});
    EXPECT_EQ(log.sessions["bob/7"], kConnectedThenRetired);
    EXPECT_EQ(log.sessions["carol/" + std::to_string(carol->params.generation)], kRetiredWhileWaiting);

    const auto o = a.finish(20s);
    lab::expectCleanExit(o);
    EXPECT_EQ(o.out, "");
    held += std::string(held.empty() ? "" : "; ") + w.name + ": relay kept serving, no event, retire released mapping, socket and relay at once; " +
            c.beforeA.text() + " -> " + after.text() + "; exit " + std::to_string(o.exitStatus) + ", " +
            std::to_string(o.err.size()) + " stderr bytes";
  }
  lab::recordFault("a connected pair behind the gateway; the peer vanishes (engine killed, session retired by its host, path "
         "dropped at the router); " + std::to_string(kDatagrams) +
             " datagrams through the relay; a refresh; a new session; both retired",
         held);
}

// Keeps a relay client busy until its relay is gone or `until`: a datagram
// to the peer every millisecond, a refresh every 100, and whatever the relay
// delivers read and dropped.
struct BusyTally {
  int sent = 0;
  int lostRefreshes = 0;  // unanswered while the relay still served
  std::optional<Clock::time_point> goneAt;  // when the relay's port was first seen closed
};

BusyTally keepBusy(const testing::Netns& ns, lab::RelayClient& c, Clock::time_point until) {
  BusyTally t;
  const std::vector<uint8_t> data(200, 0xa5);
  while (Clock::now() < until) {
    if (c.client->SendIndication(c.peer, data)) ++t.sent;
    if (t.sent % 100 == 0 && !c.client->Refresh(60)) {
      // An unanswered refresh proves nothing on a loaded machine: the
      // request may be lost among the datagrams, or the answer late. The
      // relay is gone when its port refuses datagrams.
      auto refused = testing::UDPPortRefuses(ns, c.server, 500ms);
      if (refused && *refused) {
        t.goneAt = Clock::now();
        break;
      }
      ++t.lostRefreshes;
    }
    while (c.client->Receive(0ms)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return t;
}

TEST(FaultLifecycleTest, RelayLifetimeEndsUnderBusyClients) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  // The relay lives until the session's expiry.
  const auto lifetime = kSanitized ? 15s : 10s;
  StartParams params;
  params.expiresAt = platform::UnixMillis() + std::chrono::duration_cast<Millis>(lifetime).count();
  const auto expiry = Clock::now() + lifetime;
  auto made = connectInFreshLab(params);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const testing::GatewayLab& gw = *made->gw;
  lab::ConnectedGatewayPair& c = made->c;
  EngineHost& a = *c.pair.a;
  EngineHost& b = *c.pair.b;
  const uint16_t sessionPort = lab::sessionPort(c.signalA), loopbackPort = lab::loopbackPort(c.loopbackA);

  // Both hosts' stacks send through their relays, and so into each other's,
  // until the relays end under them.
  BusyTally tallyA, tallyB;
  {
    std::jthread busyA([&] { tallyA = keepBusy(gw.Client(), c.relayA, expiry + 10s); });
    std::jthread busyB([&] { tallyB = keepBusy(gw.Internet(), c.relayB, expiry + 10s); });
  }
  for (auto [side, t] : {std::pair{"A", &tallyA}, std::pair{"B", &tallyB}}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(t->goneAt.has_value()) << "a relay outlived its session's expiry";
    // The port is seen closed only after the relay ended, so a slow machine
    // can only make this later; a second of slack, as the expiry is taken
    // from two clocks.
    EXPECT_GT(*t->goneAt, expiry - 1s) << "a relay ended "
                                       << std::chrono::duration_cast<Millis>(expiry - *t->goneAt).count()
                                       << " ms before its session's expiry";
  }
  EXPECT_FALSE(gw.Client().UDPPortBound(loopbackPort)) << "the loopback relay still listens";

  // The engines said nothing about it and still answer; the session stays
  // registered until the host retires it, but its mapping went with the
  // direct socket.
  EXPECT_EQ(lab::drainToStatus(a), std::vector<std::string>{});
  EXPECT_EQ(lab::drainToStatus(b), std::vector<std::string>{});
  EXPECT_TRUE(testing::WaitFor([&] { return !lab::forwardedLocalPorts(gw).contains(sessionPort); }, 30s, 100ms))
      << "the mapping outlived the relay's direct socket";
  ASSERT_TRUE(a.send(lab::retireCommand(kTokenA, c.pair.paramsA.to, c.pair.paramsA.generation)).has_value());
  EXPECT_EQ(lab::drainToStatus(a), std::vector<std::string>{"peer-status unavailable generation-retired"});
  lab::expectSessionReleased(gw, sessionPort, loopbackPort);
  const Holdings after = settledHoldings(a.process(), c.beforeA);
  expectNoGrowth(c.beforeA, after);

  SessionLog log = splitBySession(a.history());
  EXPECT_EQ(log.faults, std::vector<std::string>{});
  EXPECT_EQ(log.sessions["bob/7"], kConnectedThenRetired);

  const auto oa = a.finish(20s), ob = b.finish(20s);
  lab::expectCleanExit(oa);
  lab::expectCleanExit(ob);
  EXPECT_EQ(oa.out + ob.out, "");
  lab::recordFault("a connected pair behind the gateway whose session expires " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()) +
             " s after its start; both hosts' TURN clients send a 200-byte datagram every millisecond and refresh "
             "every 100 until their relay's port refuses datagrams (A sent " + std::to_string(tallyA.sent) +
             ", B " + std::to_string(tallyB.sent) + "; refreshes lost on the way while the relays served: " +
             std::to_string(tallyA.lostRefreshes + tallyB.lostRefreshes) + "); then a status request, a retire",
         std::string("both relays ended at the expiry under load; no event until the retire, then only "
                     "\"generation-retired\"; the mapping went with the relay's direct socket; ") +
             c.beforeA.text() + " -> " + after.text() + "; exit " + std::to_string(oa.exitStatus) + "/" +
             std::to_string(ob.exitStatus) + ", " + std::to_string(oa.err.size() + ob.err.size()) +
             " stderr bytes");
}

TEST(FaultLifecycleTest, HostStopsReadingEvents) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  struct Way {
    const char* name;
    // What the host does with its end of standard output closed; the engine
    // must then leave by itself.
    std::function<void(const testing::GatewayLab&, lab::ConnectedGatewayPair&, const lab::WaitingSession&)> act;
  };
  const Way ways[] = {
      {"its status answer blocks on a full pipe, then the pipe closes",
       [](const testing::GatewayLab&, lab::ConnectedGatewayPair& c, const lab::WaitingSession& carol) {
         EngineHost& a = *c.pair.a;
         // Status requests, unread answers, until the engine blocks writing one.
         int sent = 0;
         const auto blocked = [&] { return a.process().WaitChannel().find("pipe_write") != std::string::npos; };
         while (sent < 3000 && !blocked()) {
           ASSERT_TRUE(a.send(lab::statusRequestCommand(kTokenA)).has_value());
           if (++sent % 50 == 0) testing::WaitFor(blocked, 200ms);
         }
         ASSERT_TRUE(testing::WaitFor(blocked, 10s)) << "the engine never blocked on its output";
         // Carol's expiry passes meanwhile: her report waits too.
         std::this_thread::sleep_until(carol.expiry + 1s);
         ASSERT_TRUE(a.process().Running());
         a.process().CloseStdout();
       }},
      {"sessions report into the closed pipe, a retire too, then a status request",
       [](const testing::GatewayLab& gw, lab::ConnectedGatewayPair& c, const lab::WaitingSession& carol) {
         EngineHost& a = *c.pair.a;
         a.process().CloseStdout();
         std::this_thread::sleep_until(carol.expiry + 1s);
         // Carol's failed report went nowhere; the engine goes on.
         ASSERT_TRUE(a.process().Running());
         ASSERT_TRUE(a.send(lab::retireCommand(kTokenA, c.pair.paramsA.to, c.pair.paramsA.generation)).has_value());
         const uint16_t bobPort = lab::sessionPort(c.signalA);
         EXPECT_TRUE(lab::forwardEnds(gw, bobPort))
             << "the retire did not release the mapping";
         ASSERT_TRUE(a.process().Running()) << "a failed event write of a retire ended the engine";
         ASSERT_TRUE(a.send(lab::statusRequestCommand(kTokenA)).has_value());
       }},
  };
  std::string held;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    auto made = connectInFreshLab();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    const testing::GatewayLab& gw = *made->gw;
    lab::ConnectedGatewayPair& c = made->c;
    auto carol = lab::startWaiting(*c.pair.a, gw, kSanitized ? 6000ms : 4000ms);
    ASSERT_TRUE(carol.has_value()) << carol.error().Message();
    const uint16_t bobPort = lab::sessionPort(c.signalA), loopbackPort = lab::loopbackPort(c.loopbackA);
    ASSERT_EQ(lab::forwardedLocalPorts(gw), (std::set<uint16_t>{bobPort, carol->port})) << gw.DaemonLog();

    w.act(gw, c, *carol);
    // Standard input stays open: the failed write alone ends the engine.
    const auto o = c.pair.a->process().Finish(20s, /*closeStdin=*/false);
    lab::expectCleanExit(o);
    lab::expectSessionReleased(gw, bobPort, loopbackPort);
    lab::expectSessionReleased(gw, carol->port, 0);
    lab::expectCleanExit(c.pair.b->finish(20s));
    held += std::string(held.empty() ? "" : "; ") + w.name + ": exit " + std::to_string(o.exitStatus) + " by itself, " +
            std::to_string(o.err.size()) + " stderr bytes, both mappings, sockets and the relay released";
  }
  lab::recordFault("a connected session with its relay and a waiting one that expires, behind the gateway; the host closes "
         "its end of standard output (once while the engine's status answer is blocked on a full pipe, once "
         "before the session reports, a retire and a status request); standard input stays open",
         held);
}

// One round of the churn: what each of A's six sessions does before the
// host retires it.
enum class Role { connect, wait, expire, probeSilence };

// The orders the protocol allows a session of each role.
std::vector<std::vector<std::string>> eventsOf(Role r) {
  switch (r) {
    case Role::connect:
      return {kConnectedThenRetired};
    case Role::wait:
      return {kRetiredWhileWaiting};
    case Role::expire:
      return {kExpiredWhileWaiting, kExpiredWhileGathering};
    case Role::probeSilence:
      return {kRetiredWhileProbing};
  }
  return {};
}

// Events read in one round, counted by summary, and peer events also by
// "<summary> <peer>".
struct RoundCount {
  std::map<std::string, int> seen;
  int of(const std::string& what) const {
    auto it = seen.find(what);
    return it == seen.end() ? 0 : it->second;
  }
  void add(const Event& e) {
    const std::string peer = e.str("peerId");
    ++seen[e.summary()];
    if (!peer.empty()) ++seen[e.summary() + " " + peer];
  }
};

class Churn {
 public:
  Churn(const testing::GatewayLab& gw, EngineHost& a, EngineHost& b) : gw_(gw), a_(a), b_(b) {}

  // One round of generation g: starts, connects, relays, retires; false when
  // it got stuck (the failure is reported).
  bool round(uint64_t g) {
    std::vector<StartParams> startsOf(6);
    std::vector<Role> roles = {Role::connect, Role::connect, Role::connect, Role::connect,
                               g % 3 == 0 ? Role::expire : Role::wait, Role::probeSilence};
    for (size_t i = 0; i < startsOf.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      StartParams& s = startsOf[i];
      s.from = "a" + n;
      s.to = "b" + n;
      s.fromIncarnation = "inc-a" + n;
      s.toIncarnation = "inc-b" + n;
      s.attemptToken = "attempt-a" + n;
      s.eventID = "event-a" + n;
      s.generation = g;
      s.stunURLs = {lab::gatewayLabSTUN()};
      if (roles[i] == Role::expire) s.expiresAt = platform::UnixMillis() + 3000;
      expectedA_[s.to + "/" + std::to_string(g)] = eventsOf(roles[i]);
      if (!a_.send(lab::startCommand(a_.token(), s))) return fail("start not sent");
      if (roles[i] != Role::connect) continue;
      const StartParams mirror = s.mirrored();
      expectedB_[mirror.to + "/" + std::to_string(g)] = {kConnectedThenRetired};
      if (!b_.send(lab::startCommand(b_.token(), mirror))) return fail("start not sent");
    }
    ++sessions_;

    RoundCount countA, countB;
    std::map<std::string, Event> loopbackA, loopbackB;  // by peer
    auto on = [&](EngineHost& host, const Event& e) {
      const bool isA = &host == &a_;
      (isA ? countA : countB).add(e);
      const std::string peer = e.str("peerId"), summary = e.summary();
      if (summary == "loopback") (isA ? loopbackA : loopbackB)[peer] = e;
      if (summary != "signal descriptor") return;
      // The peer's index: "b3" or "a3" is session 3.
      const size_t i = static_cast<size_t>(peer[1] - '1');
      if (isA && roles[i] == Role::connect) {
        (void)b_.send(lab::remoteSignalCommand(b_.token(), startsOf[i].from, g, e.raw("signal")));
      } else if (isA && roles[i] == Role::probeSilence) {
        (void)a_.send(lab::remoteSignalCommand(a_.token(), peer, g, lab::scriptedPeerSignal(startsOf[i], kSilentPeer, 60s)));
      } else if (!isA) {
        (void)a_.send(lab::remoteSignalCommand(a_.token(), startsOf[i].to, g, e.raw("signal")));
      }
    };
    const bool expiring = roles[4] == Role::expire;
    const bool ready = pumpEvents(
        {&a_, &b_}, on,
        [&] {
          return loopbackA.size() == 4 && loopbackB.size() == 4 && countA.of("status connected") == 4 &&
                 countB.of("status connected") == 4 && countA.of("peer-status probing b6") == 2 &&
                 (expiring ? countA.of("status unavailable descriptor-expired") == 1
                           : countA.of("signal descriptor b5") == 1);
        },
        30s);
    if (!ready) {
      return fail("round " + std::to_string(g) + " did not get going: A " + ::testing::PrintToString(countA.seen) +
                  "\nB " + ::testing::PrintToString(countB.seen));
    }

    // Every relay carries one datagram each way.
    for (const auto& [peer, loopback] : loopbackA) {
      const std::string mirrorPeer = "a" + peer.substr(1);
      auto relayA = lab::openRelay(gw_.Client(), loopback);
      auto relayB = lab::openRelay(gw_.Internet(), loopbackB[mirrorPeer]);
      if (!relayA || !relayB) return fail((relayA ? relayB.error() : relayA.error()).Message());
      for (auto [from, to, text] : {std::tuple{&*relayA, &*relayB, "round " + std::to_string(g) + " to " + peer},
                                    std::tuple{&*relayB, &*relayA, "round " + std::to_string(g) + " from " + peer}}) {
        if (auto st = lab::relayDatagram(*from, *to, text); !st) return fail(st.error().Message());
      }
      datagrams_ += 2;
    }

    for (size_t i = 0; i < startsOf.size(); ++i) {
      if (roles[i] == Role::expire) continue;
      if (!a_.send(lab::retireCommand(a_.token(), startsOf[i].to, g))) return fail("retire not sent");
      if (roles[i] == Role::connect && !b_.send(lab::retireCommand(b_.token(), startsOf[i].from, g))) {
        return fail("retire not sent");
      }
    }
    const bool retired = pumpEvents(
        {&a_, &b_}, on,
        [&] {
          return countA.of("status unavailable direct-unavailable") == 1 &&
                 countA.of("peer-status unavailable generation-retired") == (expiring ? 5 : 6) &&
                 countB.of("peer-status unavailable generation-retired") == 4;
        },
        30s);
    if (!retired) {
      return fail("round " + std::to_string(g) + " did not end: A " + ::testing::PrintToString(countA.seen) + "\nB " +
                  ::testing::PrintToString(countB.seen));
    }
    lab::drainToStatus(a_);
    lab::drainToStatus(b_);
    sessions_ += 5;
    return true;
  }

  // Each host's events against what its sessions did; at most a few
  // mismatches are reported.
  void expectOrder() const {
    for (auto [host, expected] : {std::pair{&a_, &expectedA_}, std::pair{&b_, &expectedB_}}) {
      const SessionLog log = splitBySession(host->history());
      EXPECT_EQ(log.faults, std::vector<std::string>{});
      int reported = 0;
      for (const auto& [key, want] : *expected) {
        auto it = log.sessions.find(key);
        const std::vector<std::string> got = it == log.sessions.end() ? std::vector<std::string>{} : it->second;
        if (std::find(want.begin(), want.end(), got) == want.end() && reported++ < 3) {
          ADD_FAILURE() << host->token() << " session " << key << ": " << ::testing::PrintToString(got)
                        << "\nwant one of " << ::testing::PrintToString(want);
        }
      }
      EXPECT_EQ(log.sessions.size(), expected->size()) << "sessions the host never started";
    }
  }

  int sessions() const { return sessions_; }
  int datagrams() const { return datagrams_; }

 private:
  bool fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }

  const testing::GatewayLab& gw_;
  EngineHost& a_;
  EngineHost& b_;
  // Each session's allowed orders of events, by "peer/generation".
  std::map<std::string, std::vector<std::vector<std::string>>> expectedA_, expectedB_;
  int sessions_ = 0;
  int datagrams_ = 0;
};

TEST(FaultLifecycleTest, SixSessionsStartedAndRetiredForAMinute) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  // Sanitizers slow the engine several times over: fewer rounds then.
  const auto duration = kSanitized ? 20s : 60s;
  constexpr uint64_t kMaxRounds = 200;
  auto gw = testing::GatewayLab::Start({});
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  auto pair = lab::GatewayPair::Start(**gw, kTokenA, kTokenB);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EngineHost& a = *pair->a;
  EngineHost& b = *pair->b;
  const Holdings initialA = holdingsOf(a.process()), initialB = holdingsOf(b.process());

  Churn c(**gw, a, b);
  // The first round warms up what lives on after it (allocator arenas,
  // lazily made state); growth is measured from its end.
  ASSERT_TRUE(c.round(1));
  const Holdings warmA = settledHoldings(a.process(), initialA), warmB = settledHoldings(b.process(), initialB);
  const auto start = Clock::now();
  uint64_t rounds = 1;
  while (Clock::now() - start < duration && rounds < kMaxRounds) {
    ASSERT_TRUE(c.round(++rounds));
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);

  const Holdings endA = settledHoldings(a.process(), warmA), endB = settledHoldings(b.process(), warmB);
  expectNoGrowth(warmA, endA);
  expectNoGrowth(warmB, endB);
  // Every mapping goes; on a loaded machine the daemon may remove the last
  // ones after their sessions stopped waiting for its answers.
  const bool noneLeft = testing::WaitFor(
      [&] {
        auto now = (*gw)->UDPForwards();
        return now.has_value() && now->empty();
      },
      10s, 100ms);
  auto forwards = (*gw)->UDPForwards();
  ASSERT_TRUE(forwards.has_value()) << forwards.error().Message();
  EXPECT_TRUE(noneLeft) << forwards->size() << " mappings left on the gateway\n" << (*gw)->DaemonLog();
  c.expectOrder();

  const auto oa = a.finish(20s), ob = b.finish(20s);
  lab::expectCleanExit(oa);
  lab::expectCleanExit(ob);
  EXPECT_EQ(oa.out + ob.out, "");
  lab::recordFault(std::to_string(rounds) + " rounds in " + std::to_string(took.count()) +
             " s after one warm-up round, each: six sessions on A behind the gateway (four connected to B on the "
             "internet, their relays crossing one datagram each way; one waiting for its peer, expiring by itself "
             "every third round; one probing a silent peer), all retired on both sides; " +
             std::to_string(c.sessions()) + " sessions on A, " + std::to_string(c.datagrams()) +
             " relayed datagrams",
         "A " + warmA.text() + " -> " + endA.text() + "; B " + warmB.text() + " -> " + endB.text() + "; " +
             std::to_string(forwards->size()) + " gateway mappings left; " +
             std::to_string(a.history().size() + b.history().size()) +
             " events, every session's in the protocol's order; exit " + std::to_string(oa.exitStatus) + "/" +
             std::to_string(ob.exitStatus) + ", " + std::to_string(oa.err.size() + ob.err.size()) + " stderr bytes");
}

// The gateway makes the mapping but its answer is lost on the way back (PCP
// and NAT-PMP answers to a UDP mapping request both carry 0x81 in their
// second byte): the session publishes without the mapping, and the mapping
// must still go when the session does.
TEST(FaultLifecycleTest, MappingWhoseAnswerIsLostIsStillDeleted) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  auto gw = testing::GatewayLab::Start({.upnp = false});
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  ASSERT_TRUE((*gw)->Router().ApplyNftRuleset(R"(table inet lostanswers {
  chain output {
    type filter hook output priority 0; policy accept;
    udp sport 5351 @th,72,8 0x81 drop
  }
}
)").has_value());
  auto started = EngineHost::Start((*gw)->Client(), kTokenA);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::unique_ptr<EngineHost> a = std::move(*started);
  std::string held;
  for (const bool retire : {true, false}) {
    StartParams params;
    params.to = retire ? "bob" : "carol";
    params.toIncarnation = "inc-" + params.to;
    params.stunURLs = {lab::gatewayLabSTUN()};
    // A session that found no gateway asked for nothing. On a loaded
    // machine the gateway's answer to the search can come after its
    // window, and the engine then knows of no gateway until its network
    // changes: a new engine searches again.
    uint16_t port = 0;
    for (int attempt = 0; attempt < lab::kGatewayAttempts && port == 0; ++attempt) {
      if (attempt > 0) {
        lab::expectCleanExit(a->finish(20s));
        auto again = EngineHost::Start((*gw)->Client(), kTokenA);
        ASSERT_TRUE(again.has_value()) << again.error().Message();
        a = std::move(*again);
      }
      ASSERT_TRUE(a->send(lab::startCommand(kTokenA, params)).has_value());
      auto signal = a->waitFor("signal descriptor", 20s);
      ASSERT_TRUE(signal.has_value()) << signal.error().Message();
      for (const auto& ep : signal->signalEndpoints()) EXPECT_NE(ep.Type, "port-map") << "an answer got through";
      if (lab::forwardedLocalPorts(**gw).contains(lab::sessionPort(*signal))) port = lab::sessionPort(*signal);
    }
    ASSERT_NE(port, 0) << "the gateway made no mapping\n" << (*gw)->DaemonLog();
    if (retire) {
      ASSERT_TRUE(a->send(lab::retireCommand(kTokenA, params.to, params.generation)).has_value());
      EXPECT_EQ(lab::drainToStatus(*a), std::vector<std::string>{"peer-status unavailable generation-retired"});
      EXPECT_TRUE(lab::forwardEnds(**gw, port)) << "the retired session's mapping stayed";
      held += "after the retire the gateway forwards " + std::to_string(lab::forwardedLocalPorts(**gw).size()) +
              " ports";
    } else {
      const auto o = a->finish(20s);
      lab::expectCleanExit(o);
      EXPECT_TRUE(lab::forwardEnds(**gw, port)) << "the mapping outlived the engine";
      held += "; after the end of input " + std::to_string(lab::forwardedLocalPorts(**gw).size()) + "; exit " +
              std::to_string(o.exitStatus) + ", " + std::to_string(o.err.size()) + " stderr bytes";
    }
  }
  lab::recordFault("two sessions behind a gateway whose answers to mapping requests are dropped at the router; the first "
         "retired, the second ended by the end of input",
         held);
}

}  // namespace
}  // namespace orbelune::cmd
