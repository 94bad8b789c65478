// The engine learns its gateway once it has acknowledged the hello, and its
// sessions map on what it learnt, each its own mapping: the real executable
// in namespaces the test makes, beside a scripted UPnP gateway that records
// every request it serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/gateway_pair.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/netns.h"
#include "testing/search_lab.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using lab::StartParams;
using testing::SearchLabWithIgd;

const std::string kToken = "GatewayKnowledgeHost_0123456789abcdef";
constexpr auto kEventWait = 30s;

bool hasPortMap(const Event& signal) {
  const auto endpoints = signal.signalEndpoints();
  return std::any_of(endpoints.begin(), endpoints.end(), [](const auto& ep) { return ep.Type == "port-map"; });
}

// Starts a session (its STUN server is the device, where nothing answers)
// and returns its published descriptor.
platform::Result<Event> publish(EngineHost& host, const StartParams& params) {
  if (auto st = host.send(lab::startCommand(host.token(), params)); !st) return platform::Fail(st.error());
  return host.waitFor("signal descriptor", kEventWait);
}

StartParams sessionTo(const std::string& peer) {
  StartParams p;
  p.to = peer;
  p.toIncarnation = "inc-" + peer;
  return p;
}

long countOf(const std::vector<std::string>& events, const std::string& what) {
  return std::count(events.begin(), events.end(), what);
}

TEST(GatewayKnowledgeProcessTest, SessionsMapOnTheGatewayLearntAtTheHello) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto lab = SearchLabWithIgd::Start({});
  ASSERT_TRUE(lab.has_value()) << lab.error().Message();
  auto& igd = lab->igd;

  // The first session starts right after the hello and waits for the search
  // that the hello began. On a loaded machine the device's answer can come
  // after the search's window; that engine knows of no gateway, and another
  // is started.
  std::unique_ptr<EngineHost> host;
  size_t firstEvent = 0;  // the device's first event for the engine that mapped
  const StartParams bob = sessionTo("bob"), carol = sessionTo("carol");
  Event first;
  for (int attempt = 1; attempt <= lab::kGatewayAttempts; ++attempt) {
    if (host) lab::expectCleanExit(host->finish(20s));
    firstEvent = igd->Events().size();
    auto started = EngineHost::Start(*lab->net.host, kToken);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    host = std::move(*started);
    auto signal = publish(*host, bob);
    ASSERT_TRUE(signal.has_value()) << signal.error().Message();
    first = std::move(*signal);
    if (hasPortMap(first)) break;
  }
  ASSERT_TRUE(hasPortMap(first)) << "no engine found the gateway in " << lab::kGatewayAttempts << " attempts";

  // A later session asks the gateway for its mapping and nothing else.
  auto second = publish(*host, carol);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(hasPortMap(*second));
  const auto all = igd->Events();
  const std::vector<std::string> events(all.begin() + static_cast<long>(firstEvent), all.end());
  EXPECT_EQ(countOf(events, "GetStatusInfo"), 1) << "the gateway was searched for again";
  EXPECT_EQ(countOf(events, "AddPortMapping"), 2);

  // Each session holds its own mapping and gives it back itself.
  const uint16_t bobPort = lab::sessionPort(first), carolPort = lab::sessionPort(*second);
  ASSERT_NE(bobPort, carolPort);
  ASSERT_TRUE(host->send(lab::retireCommand(kToken, bob.to, bob.generation)).has_value());
  EXPECT_EQ(lab::drainToStatus(*host), std::vector<std::string>{"peer-status unavailable generation-retired"});
  ASSERT_TRUE(igd->AwaitEvent("DeletePortMapping", kEventWait));
  const auto entries = igd->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].internalPort, carolPort);
  lab::expectCleanExit(host->finish(20s));
  EXPECT_TRUE(igd->Entries().empty()) << "the second session's mapping outlived the engine";
}

}  // namespace
}  // namespace orbelune::cmd
