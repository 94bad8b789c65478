// Whole sessions of the real executable, as two hosts would run them: each
// engine in a network namespace of its own, the test playing both hosts,
// relaying each engine's signals to the other, and then carrying datagrams
// through both loopback relays with a TURN client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/json_reader.h"
#include "testing/gateway_lab.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/relay_load.h"
#include "testing/two_host_lab.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using lab::StartParams;
using lab::TwoHostLab;
using platform::UDPAddr;

const std::string kTokenA = "TokenOfHostA_0123456789abcdefghij";
const std::string kTokenB = "TokenOfHostB_0123456789abcdefghij";

#define SKIP_WITHOUT_NETNS()                                              \
  do {                                                                    \
    if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;     \
  } while (0)

// The events of one side of a connection, in the order the host sees them.
const std::vector<std::string> kConnectedOrder = {
    "peer-status probing", "status probing",   "signal descriptor", "peer-status probing",
    "signal probe-selected", "loopback", "peer-status connected", "status connected",
};

// Sends `text` from one relay client to its peer and expects it at the other
// client, from the first client's relayed address.
void expectRelayed(lab::RelayClient& from, lab::RelayClient& to, const std::string& text) {
  const std::vector<uint8_t> data(text.begin(), text.end());
  ASSERT_TRUE(from.client->SendIndication(from.peer, data).has_value());
  auto got = to.client->Receive(5000ms);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), text);
  EXPECT_EQ(got->peer, from.relayed);
}

wire::Endpoint endpointOf(std::string_view json) {
  wire::Endpoint ep;
  EXPECT_TRUE(ep.UnmarshalJSON(json).has_value()) << json;
  return ep;
}

TEST(SessionProcessTest, TwoHostsConnectAndRelayBothWays) {
  SKIP_WITHOUT_NETNS();
  auto f = lab::startPair(kTokenA, kTokenB);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto took = lab::connectPair(*f->a, f->paramsA, *f->b, f->paramsB, {}, 30s);
  ASSERT_TRUE(took.has_value()) << took.error().Message() << "\nA: " << ::testing::PrintToString(f->a->summaries())
                                << "\nB: " << ::testing::PrintToString(f->b->summaries());
  EXPECT_EQ(f->a->summaries(), kConnectedOrder);
  EXPECT_EQ(f->b->summaries(), kConnectedOrder);

  for (auto* host : {f->a.get(), f->b.get()}) {
    const auto& h = host->history();
    const Event& published = h[2];
    const Event& selected = h[4];
    const Event& loopback = h[5];
    // The first signal lists the host address; the second exactly the
    // selected pair, local first, with a fresh event identifier and the
    // same attempt.
    const LineMessage first = published.object("signal"), second = selected.object("signal");
    EXPECT_NE(rawValue(second, "eventId"), rawValue(first, "eventId"));
    for (const char* same : {"from", "to", "fromIncarnationId", "toIncarnationId", "attemptToken", "capability",
                             "generation", "expiresAt", "v", "type"}) {
      EXPECT_EQ(rawValue(second, same), rawValue(first, same)) << same;
    }
    auto endpoints = platform::json::ReadArray(rawValue(second, "endpoints"));
    ASSERT_TRUE(endpoints.has_value());
    ASSERT_EQ(endpoints->size(), 2u);
    EXPECT_EQ(endpointOf((*endpoints)[0]), endpointOf(loopback.raw("advertisedLocalEndpoint")));
    EXPECT_EQ(endpointOf((*endpoints)[1]), endpointOf(loopback.raw("selectedRemoteEndpoint")));
    // Endpoints inside a signal are in name order; those of the loopback
    // event keep their own member order.
    EXPECT_TRUE((*endpoints)[0].starts_with(R"({"address":)")) << selected.line;
    EXPECT_TRUE(loopback.raw("advertisedLocalEndpoint").starts_with(R"({"type":)")) << loopback.line;
    const LineMessage credentials = loopback.object("credentials");
    EXPECT_EQ(stringValue(rawValue(credentials, "address")), "127.0.0.1");
    EXPECT_LE(*intValue(rawValue(credentials, "expiresAt")), *intValue(rawValue(first, "expiresAt")));
  }

  auto relayA = lab::openRelay(f->net->A(), f->a->history()[5]);
  ASSERT_TRUE(relayA.has_value()) << relayA.error().Message();
  auto relayB = lab::openRelay(f->net->B(), f->b->history()[5]);
  ASSERT_TRUE(relayB.has_value()) << relayB.error().Message();
  // Each relay's allocation is its engine's direct socket, confined to the
  // other side's.
  EXPECT_EQ(relayA->relayed, relayB->peer);
  EXPECT_EQ(relayB->relayed, relayA->peer);
  for (int i = 0; i < 3; ++i) {
    expectRelayed(*relayA, *relayB, "from A #" + std::to_string(i));
    expectRelayed(*relayB, *relayA, "from B #" + std::to_string(i));
  }

  for (auto* host : {f->a.get(), f->b.get()}) {
    const auto o = host->finish(20s);
    lab::expectCleanExit(o);
    EXPECT_EQ(o.out, "") << "events after the end of input";
  }
}


TEST(SessionProcessTest, BothSidesConnectWhateverTheDeliveryGap) {
  SKIP_WITHOUT_NETNS();
  auto net = TwoHostLab::Create();
  ASSERT_TRUE(net.has_value()) << net.error().Message();
  uint64_t generation = 1;
  for (const auto gap : {0ms, 5ms, 50ms, 500ms, 2000ms}) {
    for (const bool aFirst : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "gap " << gap.count() << " ms, " << (aFirst ? "A" : "B") << " first");
      auto a = EngineHost::Start((*net)->A(), kTokenA);
      auto b = EngineHost::Start((*net)->B(), kTokenB);
      ASSERT_TRUE(a && b);
      StartParams paramsA;
      paramsA.generation = ++generation;
      StartParams paramsB = paramsA.mirrored();
      paramsB.stunURLs = {"stun:192.0.2.2:3478"};
      ASSERT_TRUE((*a)->send(lab::startCommand(kTokenA, paramsA)).has_value());
      ASSERT_TRUE((*b)->send(lab::startCommand(kTokenB, paramsB)).has_value());
      lab::RelayTiming timing;
      (aFirst ? timing.delayB : timing.delayA) = gap;
      auto took = lab::connectPair(**a, paramsA, **b, paramsB, timing, 30s);
      if (took) {
        std::cout << "gap " << gap.count() << " ms, " << (aFirst ? "A" : "B") << " first: connected "
                  << std::chrono::duration_cast<std::chrono::microseconds>(*took).count() / 1000.0
                  << " ms after the later delivery\n";
      }
      EXPECT_TRUE(took.has_value()) << took.error().Message() << "\nA: "
                                    << ::testing::PrintToString((*a)->summaries())
                                    << "\nB: " << ::testing::PrintToString((*b)->summaries());
      EXPECT_EQ((*a)->summaries(), kConnectedOrder);
      EXPECT_EQ((*b)->summaries(), kConnectedOrder);
      lab::expectCleanExit((*a)->finish(20s));
      lab::expectCleanExit((*b)->finish(20s));
    }
  }
}

// A STUN server on host A that never answers: the session task then spends
// 3 s in its STUN step.
constexpr const char* kSilentSTUN = TwoHostLab::kSilentSTUN;
// Where nothing listens: a peer that never answers a probe.
constexpr const char* kSilentPeer = "192.0.2.2:9";

struct FailureCase {
  const char* name;
  StartParams params;
  // What the host does after the start's "probing" events; then the events
  // that follow until the session's end.
  std::function<void(EngineHost&, const StartParams&)> act;
  std::vector<std::string> want;
};

TEST(SessionProcessTest, FailureReports) {
  SKIP_WITHOUT_NETNS();
  auto net = TwoHostLab::Create();
  ASSERT_TRUE(net.has_value()) << net.error().Message();

  auto deliver = [](EngineHost& host, const StartParams& params, std::string signal) {
    ASSERT_TRUE(host.send(lab::remoteSignalCommand(host.token(), params.to, params.generation, signal)).has_value());
  };
  auto withExpiry = [](int64_t millisFromNow) {
    StartParams params;
    params.expiresAt = platform::UnixMillis() + millisFromNow;
    return params;
  };
  StartParams slowGathering;
  slowGathering.stunURLs = {kSilentSTUN};

  std::vector<FailureCase> cases = {
      {"no remote signal before the expiry", withExpiry(4000), [](EngineHost&, const StartParams&) {},
       {"signal descriptor", "peer-status unavailable descriptor-expired", "status unavailable descriptor-expired"}},
      {"the expiry passes during a slow STUN step",
       [&] {
         StartParams params = withExpiry(2500);
         params.stunURLs = {kSilentSTUN};
         return params;
       }(),
       [](EngineHost&, const StartParams&) {},
       {"peer-status unavailable descriptor-expired", "status unavailable descriptor-expired"}},
      // The peer's descriptor expires while the session still gathers.
      {"a remote descriptor the engine refuses", slowGathering,
       [&](EngineHost& host, const StartParams& params) {
         deliver(host, params, lab::scriptedPeerSignal(params, kSilentPeer, 300ms));
       },
       {"signal descriptor", "peer-status unavailable probe-rejected", "status unavailable probe-rejected"}},
      {"a peer that never answers", withExpiry(6000),
       [&](EngineHost& host, const StartParams& params) {
         deliver(host, params, lab::scriptedPeerSignal(params, kSilentPeer, 60s));
       },
       {"signal descriptor", "peer-status probing", "peer-status unavailable direct-unavailable",
        "status unavailable direct-unavailable"}},
      {"a probe train that ends without an answer", StartParams{},
       [&](EngineHost& host, const StartParams& params) {
         deliver(host, params, lab::scriptedPeerSignal(params, kSilentPeer, 60s));
       },
       {"signal descriptor", "peer-status probing", "peer-status unavailable direct-unavailable",
        "status unavailable direct-unavailable"}},
      {"retired while waiting for the peer", StartParams{},
       [](EngineHost& host, const StartParams& params) {
         ASSERT_TRUE(host.waitFor("signal descriptor", 10s).has_value());
         ASSERT_TRUE(host.send(lab::retireCommand(host.token(), params.to, params.generation)).has_value());
       },
       {"signal descriptor", "peer-status unavailable generation-retired"}},
      // The retire closes the engine under the waiting task, whose report
      // follows the retire and names the old generation.
      {"retired while probing", StartParams{},
       [&](EngineHost& host, const StartParams& params) {
         deliver(host, params, lab::scriptedPeerSignal(params, kSilentPeer, 60s));
         ASSERT_TRUE(host.waitFor("peer-status probing", 10s).has_value());
         ASSERT_TRUE(host.send(lab::retireCommand(host.token(), params.to, params.generation)).has_value());
       },
       {"signal descriptor", "peer-status probing", "peer-status unavailable generation-retired",
        "peer-status unavailable direct-unavailable", "status unavailable direct-unavailable"}},
      {"retired by the peer's retire signal", StartParams{},
       [&](EngineHost& host, const StartParams& params) {
         deliver(host, params, lab::scriptedPeerSignal(params, kSilentPeer, 60s));
         ASSERT_TRUE(host.waitFor("peer-status probing", 10s).has_value());
         deliver(host, params, lab::scriptedPeerSignal(params, "", 60s, "retire"));
       },
       {"signal descriptor", "peer-status probing", "peer-status unavailable generation-retired",
        "peer-status unavailable direct-unavailable", "status unavailable direct-unavailable"}},
      {"a retire of another generation changes nothing", withExpiry(4000),
       [](EngineHost& host, const StartParams& params) {
         ASSERT_TRUE(host.send(lab::retireCommand(host.token(), params.to, params.generation + 1)).has_value());
       },
       {"signal descriptor", "peer-status unavailable descriptor-expired", "status unavailable descriptor-expired"}},
  };

  // Every case has an engine of its own; they all run at once. An expiry
  // counts from its case's own start: on a loaded machine the last engine
  // starts seconds after the table was made.
  const int64_t tableMade = platform::UnixMillis();
  std::vector<std::unique_ptr<EngineHost>> hosts;
  for (auto& c : cases) {
    auto host = EngineHost::Start((*net)->A(), kTokenA);
    ASSERT_TRUE(host.has_value()) << host.error().Message();
    if (c.params.expiresAt != 0) c.params.expiresAt += platform::UnixMillis() - tableMade;
    ASSERT_TRUE((*host)->send(lab::startCommand(kTokenA, c.params)).has_value());
    hosts.push_back(std::move(*host));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EngineHost& host = *hosts[i];
    ASSERT_TRUE(host.waitFor("status probing", 10s).has_value());
    cases[i].act(host, cases[i].params);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EngineHost& host = *hosts[i];
    const std::string& last = cases[i].want.back();
    ASSERT_TRUE(host.waitFor(last, 40s).has_value()) << ::testing::PrintToString(host.summaries());
    std::vector<std::string> want = {"peer-status probing", "status probing"};
    want.insert(want.end(), cases[i].want.begin(), cases[i].want.end());
    EXPECT_EQ(host.summaries(), want);
    for (const Event& e : host.history()) {
      if (e.type() == kPeerStatusType) {
        EXPECT_EQ(e.raw("generation"), std::to_string(cases[i].params.generation));
        EXPECT_EQ(e.str("peerId"), cases[i].params.to);
      }
    }
    // Nothing else follows for the session.
    const auto o = host.finish(20s);
    lab::expectCleanExit(o);
    EXPECT_EQ(o.out, "");
  }
}


StartParams toPeer(std::string peer, uint64_t generation = 7) {
  StartParams params;
  params.to = std::move(peer);
  params.toIncarnation = "inc-" + params.to;
  params.generation = generation;
  params.stunURLs = {kSilentSTUN};
  return params;
}

TEST(SessionProcessTest, SessionLimitAndOneSessionPerPeer) {
  SKIP_WITHOUT_NETNS();
  auto net = TwoHostLab::Create();
  ASSERT_TRUE(net.has_value()) << net.error().Message();
  struct Case {
    const char* name;
    std::vector<std::string> accepted;  // starts that each open a session
    std::vector<std::string> retired;   // peers retired afterwards
    StartParams last;                     // the start that decides
    bool lastAccepted;
  };
  const Case cases[] = {
      {"a seventh session", {"p1", "p2", "p3", "p4", "p5", "p6"}, {}, toPeer("p7"), false},
      {"six sessions", {"p1", "p2", "p3", "p4", "p5"}, {}, toPeer("p6"), true},
      {"a second session for a peer", {"p1"}, {}, toPeer("p1"), false},
      {"a second session for a peer, new generation", {"p1"}, {}, toPeer("p1", 8), false},
      {"a new generation after a retire", {"p1"}, {"p1"}, toPeer("p1", 8), true},
      {"a seventh session after a retire", {"p1", "p2", "p3", "p4", "p5", "p6"}, {"p3"}, toPeer("p7"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = EngineHost::Start((*net)->A(), kTokenA);
    ASSERT_TRUE(host.has_value()) << host.error().Message();
    EngineHost& h = **host;
    for (const std::string& peer : c.accepted) {
      ASSERT_TRUE(h.send(lab::startCommand(kTokenA, toPeer(peer))).has_value());
      ASSERT_TRUE(h.waitFor("status probing", 10s).has_value());
    }
    for (const std::string& peer : c.retired) {
      ASSERT_TRUE(h.send(lab::retireCommand(kTokenA, peer, 7)).has_value());
      ASSERT_TRUE(h.waitFor("peer-status unavailable generation-retired", 10s).has_value());
    }
    ASSERT_TRUE(h.send(lab::startCommand(kTokenA, c.last)).has_value());
    if (c.lastAccepted) {
      auto e = h.waitFor("peer-status probing", 10s);
      ASSERT_TRUE(e.has_value()) << e.error().Message();
      EXPECT_EQ(e->str("peerId"), c.last.to);
      EXPECT_EQ(e->raw("generation"), std::to_string(c.last.generation));
    }
    // A refused start ends the engine at once: its sessions are closed and
    // nothing is said about them.
    const auto o = h.finish(20s);
    lab::expectCleanExit(o);
    if (!c.lastAccepted) {
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(SessionProcessTest, EndOfInputClosesSessionsInEveryPhaseSilently) {
  SKIP_WITHOUT_NETNS();
  auto f = lab::startPair(kTokenA, kTokenB);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(lab::connectPair(*f->a, f->paramsA, *f->b, f->paramsB, {}, 30s).has_value());
  EngineHost& a = *f->a;

  // Probing: a peer that never answers.
  StartParams probing = toPeer("p-probing");
  probing.stunURLs = f->paramsA.stunURLs;
  ASSERT_TRUE(a.send(lab::startCommand(kTokenA, probing)).has_value());
  ASSERT_TRUE(a.waitFor("signal descriptor", 10s).has_value());
  ASSERT_TRUE(a.send(lab::remoteSignalCommand(kTokenA, probing.to, probing.generation,
                                              lab::scriptedPeerSignal(probing, kSilentPeer, 60s)))
                  .has_value());
  ASSERT_TRUE(a.waitFor("peer-status probing", 10s).has_value());
  // Waiting for the peer's descriptor.
  StartParams waiting = toPeer("p-waiting");
  waiting.stunURLs = f->paramsA.stunURLs;
  ASSERT_TRUE(a.send(lab::startCommand(kTokenA, waiting)).has_value());
  ASSERT_TRUE(a.waitFor("signal descriptor", 10s).has_value());
  // Gathering: stuck in a silent STUN step.
  ASSERT_TRUE(a.send(lab::startCommand(kTokenA, toPeer("p-gathering"))).has_value());
  ASSERT_TRUE(a.waitFor("status probing", 10s).has_value());

  const auto o = a.finish(20s);
  lab::expectCleanExit(o);
  EXPECT_EQ(o.out, "") << "events after the end of input";
  // The other side's relay is untouched by it.
  const auto ob = f->b->finish(20s);
  lab::expectCleanExit(ob);
  EXPECT_EQ(ob.out, "");
}

TEST(SessionProcessTest, STUNStepPublishesServerReflexiveAndPredictedCandidates) {
  SKIP_WITHOUT_NETNS();
  auto net = TwoHostLab::Create();
  ASSERT_TRUE(net.has_value()) << net.error().Message();
  // Two servers that see one public address whose port steps by one.
  auto first = TwoHostLab::StartSTUN((*net)->A(), {.replies = {testing::STUNReply::kSuccess},
                                                   .mapped = *UDPAddr::Parse("203.0.113.7:40000"),
                                                   .listen = *UDPAddr::Parse("192.0.2.1:3490")});
  auto second = TwoHostLab::StartSTUN((*net)->A(), {.replies = {testing::STUNReply::kSuccess},
                                                    .mapped = *UDPAddr::Parse("203.0.113.7:40001"),
                                                    .listen = *UDPAddr::Parse("192.0.2.1:3491")});
  ASSERT_TRUE(first && second);
  auto host = EngineHost::Start((*net)->A(), kTokenA);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  StartParams params;
  // A URL that yields no address is skipped.
  params.stunURLs = {"stun:192.0.2.1:3490", "stun:[2001:db8::1]", "stun:192.0.2.1:3491"};
  ASSERT_TRUE((*host)->send(lab::startCommand(kTokenA, params)).has_value());
  auto signal = (*host)->waitFor("signal descriptor", 20s);
  ASSERT_TRUE(signal.has_value()) << signal.error().Message();

  auto endpoints = platform::json::ReadArray(rawValue(signal->object("signal"), "endpoints"));
  ASSERT_TRUE(endpoints.has_value());
  std::vector<std::string> got;
  for (const std::string& raw : *endpoints) {
    const wire::Endpoint ep = endpointOf(raw);
    got.push_back(ep.Type + " " + ep.Address + (ep.Type == "host" ? "" : ":" + std::to_string(ep.Port)));
  }
  // Ranked: the best srflx, the best host, then the other srflx in order.
  EXPECT_EQ(got, (std::vector<std::string>{"srflx 203.0.113.7:40000", "host 192.0.2.1", "srflx 203.0.113.7:40001",
                                           "srflx 203.0.113.7:40002", "srflx 203.0.113.7:40003",
                                           "srflx 203.0.113.7:40004", "srflx 203.0.113.7:40005"}));
  EXPECT_EQ((*first)->Requests(), 1);
  EXPECT_EQ((*second)->Requests(), 1);
  lab::expectCleanExit((*host)->finish(20s));
}


// Behind a home gateway: the session maps its port, publishes the mapping
// beside its host and server-reflexive candidates, and deletes the mapping
// when the host's input ends.
TEST(SessionProcessTest, GatewayMappingIsPublishedAndReleasedAtTheEnd) {
  SKIP_WITHOUT_NETNS();
  for (const char* tool : {"miniupnpd", "turnserver", "nft"}) {
    auto found = testing::RunCommand({"sh", "-c", std::string("command -v ") + tool});
    if (!found || found->status != 0) GTEST_SKIP() << tool << " is not installed";
  }
  auto gateway = testing::GatewayLab::Start({});
  ASSERT_TRUE(gateway.has_value()) << gateway.error().Message();
  auto host = EngineHost::Start((*gateway)->Client(), kTokenA);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  StartParams params;
  // No STUN server: the NAT keeps ports, so the mapping would share its
  // address and port with the server-reflexive candidate, which comes first
  // and stays.
  params.stunURLs = {"stun:[2001:db8::1]"};
  ASSERT_TRUE((*host)->send(lab::startCommand(kTokenA, params)).has_value());
  auto signal = (*host)->waitFor("signal descriptor", 20s);
  ASSERT_TRUE(signal.has_value()) << signal.error().Message() << "\n" << (*gateway)->DaemonLog();

  auto endpoints = platform::json::ReadArray(rawValue(signal->object("signal"), "endpoints"));
  ASSERT_TRUE(endpoints.has_value());
  std::optional<wire::Endpoint> mapped, local;
  std::vector<std::string> types;
  for (const std::string& raw : *endpoints) {
    const wire::Endpoint ep = endpointOf(raw);
    types.push_back(ep.Type);
    if (ep.Type == "port-map") mapped = ep;
    if (ep.Type == "host") local = ep;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"port-map", "host"}));
  ASSERT_TRUE(mapped.has_value() && local.has_value());
  EXPECT_EQ(mapped->Address, testing::GatewayLab::kRouterWANAddress);
  EXPECT_FALSE(mapped->MappingProtocol.empty());
  EXPECT_EQ(local->Address, testing::GatewayLab::kClientAddress);
  auto forwards = (*gateway)->UDPForwards();
  ASSERT_TRUE(forwards.has_value()) << forwards.error().Message();
  ASSERT_TRUE(forwards->contains(mapped->Port)) << (*gateway)->DaemonLog();
  EXPECT_EQ(forwards->at(mapped->Port), local->Address + ":" + std::to_string(local->Port));

  const auto o = (*host)->finish(20s);
  lab::expectCleanExit(o);
  EXPECT_EQ(o.out, "");
  // The gateway forgets the mapping once the engine has deleted it.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto now = (*gateway)->UDPForwards();
        return now && !now->contains(mapped->Port);
      },
      5s))
      << (*gateway)->DaemonLog();
}

}  // namespace
}  // namespace orbelune::cmd
