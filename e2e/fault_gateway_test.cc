// Faults around a session's gateway mapping, against the real executable in
// namespaces the test makes: devices on the local network that answer the
// UPnP search to turn it against the host, a mapping request the gateway
// never answers, a permanent mapping that a killed engine left behind, and a
// relay whose life ends before its session is retired.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/gateway_pair.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "platform/clock.h"
#include "platform/netaddr.h"
#include "testing/gateway_lab.h"
#include "testing/netns.h"
#include "testing/scripted_igd.h"
#include "testing/search_lab.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using lab::StartParams;
using platform::IPAddr;
using testing::ScriptedIgd;
using testing::ScriptedIgdOptions;
using testing::SearchLab;
using testing::SearchLabWithIgd;
using Mode = testing::ScriptedIgdOptions::Mode;
using Millis = std::chrono::milliseconds;

const std::string kToken = "GatewayFaultHost_0123456789abcdefgh";
const std::string kTokenB = "GatewayFaultPeer_0123456789abcdefgh";
constexpr auto kEventWait = 30s;

// The engine's peak resident memory, from /proc (-1 when unknown).
long peakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

bool hasPortMap(const Event& signal) {
  const auto endpoints = signal.signalEndpoints();
  return std::any_of(endpoints.begin(), endpoints.end(), [](const auto& ep) { return ep.Type == "port-map"; });
}

// Starts a session (its STUN server is the device, where nothing answers)
// and returns the published descriptor: the gateway search and mapping are
// over by then.
platform::Result<Event> publish(EngineHost& host, StartParams params = {}) {
  params.stunURLs = {std::string("stun:") + SearchLab::kDevice + ":3478"};
  if (auto st = host.send(lab::startCommand(host.token(), params)); !st) return platform::Fail(st.error());
  return host.waitFor("signal descriptor", kEventWait);
}

// An engine and the descriptor its first session published.
struct Published {
  std::unique_ptr<EngineHost> host;
  Event signal;
  long rssAfterHello = -1;  // the engine's peak resident memory once it had said hello
};

// Starts an engine in ns and publishes one session. With `mapped`, that
// session must get its mapping: on a loaded machine the device's answer can
// come after the search's window at the hello, and the engine then knows of
// no gateway until its network changes, so such an engine is ended and
// another started, up to lab::kGatewayAttempts engines in all.
platform::Result<Published> startAndPublish(const testing::Netns& ns, bool mapped) {
  for (int attempt = 1;; ++attempt) {
    auto host = EngineHost::Start(ns, kToken);
    if (!host) return platform::Fail(host.error());
    Published p;
    p.host = std::move(*host);
    p.rssAfterHello = peakRSSKiB(p.host->process().pid());
    auto signal = publish(*p.host);
    if (!signal) return platform::Fail(signal.error());
    p.signal = std::move(*signal);
    if (!mapped || hasPortMap(p.signal) || attempt == lab::kGatewayAttempts) return p;
    lab::expectCleanExit(p.host->finish(20s));
  }
}

#define SKIP_WITHOUT_NETNS()                                                                  \
  do {                                                                                        \
    if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;                         \
  } while (0)

// Any device on the LAN can answer the search. Only one that names itself
// as the host of its description, on the LAN, with a connected WAN link is
// followed; nothing it sends is read past the bound, and nothing of the
// search outlives the session's mapping budget.
TEST(FaultGatewayTest, SearchFollowsOnlyTheAnsweringDevice) {
  SKIP_WITHOUT_NETNS();
  struct Case {
    const char* name;
    Mode mode;
    std::string location;       // "" : the device's own
    const char* listenerNs;     // where a counting listener stands at the location: "host", "device" or none
    bool wantMapping;
  };
  const std::string port = std::to_string(ScriptedIgd::kHttpPort);
  const Case cases[] = {
      {"a well-behaved device", Mode::kServe, "", nullptr, true},
      {"a device without a connected WAN link", Mode::kDisconnected, "", nullptr, false},
      {"a description on the host's own loopback", Mode::kServe, "http://127.0.0.1:" + port + "/rootDesc.xml", "host",
       false},
      {"a description on another host", Mode::kServe,
       std::string("http://") + SearchLab::kElsewhere + ":" + port + "/rootDesc.xml", "device", false},
      {"an endless description", Mode::kEndlessDescription, "", nullptr, false},
  };
  std::string held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = SearchLabWithIgd::Start({.mode = c.mode, .location = c.location});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    SearchLab& net = made->net;
    auto& igd = made->igd;
    std::unique_ptr<testing::ConnectionCounter> listener;
    if (c.listenerNs != nullptr) {
      const bool onHost = std::string_view(c.listenerNs) == "host";
      auto url = IPAddr::Parse(onHost ? "127.0.0.1" : SearchLab::kElsewhere);
      auto l = testing::ConnectionCounter::Start(onHost ? *net.host : *net.device, {*url, ScriptedIgd::kHttpPort});
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      listener = std::move(*l);
    }
    auto published = startAndPublish(*net.host, c.wantMapping);
    ASSERT_TRUE(published.has_value()) << published.error().Message();
    auto& host = published->host;
    const Event& signal = published->signal;
    const long before = published->rssAfterHello;
    const long peak = peakRSSKiB(host->process().pid());
    const auto events = igd->Events();
    ASSERT_NE(std::find(events.begin(), events.end(), "search"), events.end()) << "the search never reached the device";
    EXPECT_EQ(hasPortMap(signal), c.wantMapping);
    const bool added = std::find(events.begin(), events.end(), "AddPortMapping") != events.end();
    EXPECT_EQ(added, c.wantMapping);
    // The bound on what is read: far below what the device sends.
    EXPECT_LT(peak - before, 16 * 1024) << "peak resident memory grew from " << before << " to " << peak << " KiB";

    const auto o = host->finish(20s);
    lab::expectCleanExit(o);
    // The engine has exited: every connection it made has arrived.
    if (listener) {
      EXPECT_EQ(listener->Connections(), 0) << "the engine connected where the answer pointed";
    }
    held += std::string(held.empty() ? "" : "; ") + c.name + ": " + (hasPortMap(signal) ? "mapped" : "not used") +
            ", peak RSS +" + std::to_string(peak - before) + " KiB";
  }
  lab::recordFault("an SSDP responder on the LAN that is a well-behaved IGD, one without a connected WAN link, one "
                   "whose LOCATION names the host's loopback, one naming another host, one serving an endless "
                   "description; one engine session each",
                   held);
}

// The mapping request goes out but the gateway never answers it: the
// session publishes without the mapping, the request's connection is gone
// by then, and the deletion at the session's end comes after it, so no late
// completion can make the mapping again once it is deleted.
TEST(FaultGatewayTest, UnansweredMappingRequestEndsBeforeItsDeletion) {
  SKIP_WITHOUT_NETNS();
  auto made = SearchLabWithIgd::Start({.mode = Mode::kHoldAdd});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto& igd = made->igd;
  auto host = EngineHost::Start(*made->net.host, kToken);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  StartParams params;
  auto signal = publish(**host, params);
  ASSERT_TRUE(signal.has_value()) << signal.error().Message();
  EXPECT_FALSE(hasPortMap(*signal));
  ASSERT_TRUE((*host)->send(lab::retireCommand(kToken, params.to, params.generation)).has_value());
  ASSERT_TRUE((*host)->waitFor("peer-status unavailable generation-retired", kEventWait).has_value());
  ASSERT_TRUE(igd->AwaitEvent("DeletePortMapping", kEventWait)) << "the unanswered mapping was not deleted";
  ASSERT_TRUE(igd->AwaitEvent("closed AddPortMapping", kEventWait));
  const auto events = igd->Events();
  const auto closed = std::find(events.begin(), events.end(), "closed AddPortMapping");
  const auto deleted = std::find(events.begin(), events.end(), "DeletePortMapping");
  EXPECT_LT(closed, deleted) << "the request was still in flight when its mapping was deleted";
  lab::expectCleanExit((*host)->finish(20s));
  lab::recordFault("a UPnP gateway that takes the mapping request and never answers it; the session retired after "
                   "it published",
                   "published without the mapping; the request's connection closed before the deletion was sent");
}

// A gateway that takes only permanent leases keeps a killed engine's
// mapping forever, unless the next engine's mapping clears it.
TEST(FaultGatewayTest, KilledEnginesPermanentMappingIsSweptByTheNext) {
  SKIP_WITHOUT_NETNS();
  auto made = SearchLabWithIgd::Start({.permanentOnly = true});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto& igd = made->igd;

  uint16_t killedPort = 0;
  {
    auto first = startAndPublish(*made->net.host, true);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_TRUE(hasPortMap(first->signal));
    killedPort = lab::sessionPort(first->signal);
    ASSERT_EQ(igd->Entries().size(), 1u);
    EXPECT_EQ(igd->Entries()[0].lease, "0");
    EXPECT_EQ(igd->Entries()[0].internalPort, killedPort);
    ASSERT_EQ(::kill(first->host->process().pid(), SIGKILL), 0);
    const auto o = first->host->finish(20s);
    EXPECT_EQ(o.exitStatus, -SIGKILL);
  }
  ASSERT_EQ(igd->Entries().size(), 1u) << "the killed engine's mapping is gone before the test began";

  auto next = startAndPublish(*made->net.host, true);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  ASSERT_TRUE(hasPortMap(next->signal));
  const uint16_t nextPort = lab::sessionPort(next->signal);
  const auto entries = igd->Entries();
  ASSERT_EQ(entries.size(), 1u) << "the killed engine's permanent mapping stayed";
  EXPECT_EQ(entries[0].internalPort, nextPort);
  lab::expectCleanExit(next->host->finish(20s));
  EXPECT_TRUE(igd->Entries().empty()) << "the next engine's own mapping outlived it";
  lab::recordFault("a UPnP gateway that takes only permanent leases; an engine maps, is killed, and a new engine "
                   "maps",
                   "the new engine's mapping deleted the killed engine's permanent mapping and kept its own until "
                   "its end");
}

// The relay's life ends at the session's expiry, before its host retires
// it: the direct socket is closed then, so its mapping must go with it (a
// local process could bind the port and receive what the gateway forwards).
TEST(FaultGatewayTest, MappingGoesWhenTheRelayEndsBeforeTheRetire) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  const auto lifetime = lab::kSanitized ? 15s : 10s;
  StartParams params;
  params.expiresAt = platform::UnixMillis() + std::chrono::duration_cast<Millis>(lifetime).count();
  auto gw = testing::GatewayLab::Start({});
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  auto c = lab::connectBehindGateway(**gw, kToken, kTokenB, params);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const uint16_t sessionPort = lab::sessionPort(c->signalA), loopbackPort = lab::loopbackPort(c->loopbackA);
  ASSERT_TRUE(lab::forwardedLocalPorts(**gw).contains(sessionPort));

  // The relay ends: its loopback port stops answering.
  ASSERT_TRUE(testing::WaitFor([&] { return !(*gw)->Client().UDPPortBound(loopbackPort); }, lifetime + 30s));
  EXPECT_TRUE(testing::WaitFor([&] { return !lab::forwardedLocalPorts(**gw).contains(sessionPort); }, 30s, 100ms))
      << "the mapping outlived the relay's direct socket";
  EXPECT_FALSE((*gw)->Client().UDPPortBound(sessionPort)) << "the direct socket is still open";

  // The session is still registered until the host retires it.
  EngineHost& a = *c->pair.a;
  ASSERT_TRUE(a.send(lab::retireCommand(kToken, c->pair.paramsA.to, c->pair.paramsA.generation)).has_value());
  EXPECT_EQ(lab::drainToStatus(a), std::vector<std::string>{"peer-status unavailable generation-retired"});
  lab::expectCleanExit(a.finish(20s));
  lab::expectCleanExit(c->pair.b->finish(20s));
  lab::recordFault("a connected pair behind the gateway whose session expires " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()) +
                       " s after its start and is retired only after that",
                   "the gateway mapping went when the relay closed the direct socket, before the retire");
}

}  // namespace
}  // namespace orbelune::cmd
