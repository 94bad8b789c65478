// Whole sessions of the real executable, as two hosts would run them: each
// engine in a network namespace of its own, the test playing both hosts,
// relaying each engine's signals to the other, and then carrying datagrams
// through both loopback relays with a TURN client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/orbelune-direct/session_lab_helper.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::engineHost;
using lab::event;
using lab::startSpec;
using lab::twoHostLab;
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

void expectCleanExit(const testing::EngineProcess::Outcome& o) {
  EXPECT_TRUE(o.exited) << "the engine did not exit in time";
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.err, "") << "the engine wrote to standard error";
}

struct pairFixture {
  std::unique_ptr<twoHostLab> net;
  std::unique_ptr<engineHost> a, b;
  startSpec specA, specB;
};

// Two engines, each with a session for the other, both published.
std::optional<pairFixture> startPair() {
  pairFixture f;
  auto net = twoHostLab::Create();
  if (!net) {
    ADD_FAILURE() << net.error().Message();
    return std::nullopt;
  }
  f.net = std::move(*net);
  auto a = engineHost::Start(f.net->A(), kTokenA);
  auto b = engineHost::Start(f.net->B(), kTokenB);
  if (!a || !b) {
    ADD_FAILURE() << (a ? b.error() : a.error()).Message();
    return std::nullopt;
  }
  f.a = std::move(*a);
  f.b = std::move(*b);
  f.specB = f.specA.mirrored();
  f.specB.stunURLs = {"stun:192.0.2.2:3478"};
  if (!f.a->send(lab::startCommand(kTokenA, f.specA)) || !f.b->send(lab::startCommand(kTokenB, f.specB))) {
    ADD_FAILURE() << "start not sent";
    return std::nullopt;
  }
  return f;
}

// Sends `text` from one relay client to its peer and expects it at the other
// client, from the first client's relayed address.
void expectRelayed(lab::relayClient& from, lab::relayClient& to, const std::string& text) {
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
  auto f = startPair();
  ASSERT_TRUE(f.has_value());
  auto took = lab::connectPair(*f->a, f->specA, *f->b, f->specB, {}, 30s);
  ASSERT_TRUE(took.has_value()) << took.error().Message() << "\nA: " << ::testing::PrintToString(f->a->summaries())
                                << "\nB: " << ::testing::PrintToString(f->b->summaries());
  EXPECT_EQ(f->a->summaries(), kConnectedOrder);
  EXPECT_EQ(f->b->summaries(), kConnectedOrder);

  for (auto* host : {f->a.get(), f->b.get()}) {
    const auto& h = host->history();
    const event& published = h[2];
    const event& selected = h[4];
    const event& loopback = h[5];
    // The first signal lists the host address; the second exactly the
    // selected pair, local first, with a fresh event identifier and the
    // same attempt.
    const lineMessage first = published.object("signal"), second = selected.object("signal");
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
    const lineMessage credentials = loopback.object("credentials");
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
    expectCleanExit(o);
    EXPECT_EQ(o.out, "") << "events after the end of input";
  }
}

}  // namespace
}  // namespace orbelune::cmd
