#include "testing/gateway_pair.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "platform/clock.h"
#include "testing/netns.h"
#include "testing/two_host_lab.h"

namespace orbelune::cmd::lab {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

std::string gatewayLabSTUN() { return std::string("stun:") + testing::GatewayLab::kInternetAddress + ":3478"; }

Result<GatewayPair> GatewayPair::Start(const testing::GatewayLab& gateway, std::string tokenA, std::string tokenB) {
  GatewayPair pair;
  auto a = EngineHost::Start(gateway.Client(), std::move(tokenA));
  if (!a) return Fail(a.error());
  pair.a = std::move(*a);
  auto b = EngineHost::Start(gateway.Internet(), std::move(tokenB));
  if (!b) return Fail(b.error());
  pair.b = std::move(*b);
  return pair;
}

Status GatewayPair::startSessions(StartParams params) {
  params.stunURLs = {gatewayLabSTUN()};
  paramsA = params;
  paramsB = params.mirrored();
  if (auto st = a->send(startCommand(a->token(), paramsA)); !st) return st;
  return b->send(startCommand(b->token(), paramsB));
}

std::set<uint16_t> forwardedLocalPorts(const testing::GatewayLab& gateway) {
  std::set<uint16_t> out;
  auto forwards = gateway.UDPForwards();
  EXPECT_TRUE(forwards.has_value()) << forwards.error().Message();
  if (!forwards) return out;
  for (const auto& [external, internal] : *forwards) {
    out.insert(static_cast<uint16_t>(std::strtoul(internal.c_str() + internal.rfind(':') + 1, nullptr, 10)));
  }
  return out;
}

bool forwardEnds(const testing::GatewayLab& gateway, uint16_t localPort) {
  return testing::WaitFor([&] { return !forwardedLocalPorts(gateway).contains(localPort); }, Millis(10'000),
                          Millis(100));
}

void expectSessionReleased(const testing::GatewayLab& gateway, uint16_t sessionPort, uint16_t loopbackPort) {
  EXPECT_TRUE(forwardEnds(gateway, sessionPort)) << "the gateway still forwards to the session";
  EXPECT_FALSE(gateway.Client().UDPPortBound(sessionPort)) << "the session's socket is still open";
  if (loopbackPort != 0) {
    EXPECT_FALSE(gateway.Client().UDPPortBound(loopbackPort)) << "the loopback relay still listens";
  }
}

namespace {

Result<ConnectedGatewayPair> connectOnce(const testing::GatewayLab& gateway, std::string tokenA, std::string tokenB,
                                         StartParams paramsA) {
  auto pair = GatewayPair::Start(gateway, std::move(tokenA), std::move(tokenB));
  if (!pair) return Fail(pair.error());
  ConnectedGatewayPair c;
  c.pair = std::move(*pair);
  c.beforeA = holdingsOf(c.pair.a->process());
  if (auto st = c.pair.startSessions(std::move(paramsA)); !st) return Fail(st.error());
  auto took = connectPair(*c.pair.a, c.pair.paramsA, *c.pair.b, c.pair.paramsB, {}, Millis(30'000));
  if (!took) return Fail(Error::New(took.error().Message() + "\ngateway log:\n" + gateway.DaemonLog()));
  // A's events so far: probing twice, signal, probing, selected signal,
  // loopback, connected twice.
  c.signalA = c.pair.a->history()[2];
  c.loopbackA = c.pair.a->history()[5];
  auto relayA = openRelay(gateway.Client(), c.loopbackA);
  if (!relayA) return Fail(relayA.error());
  auto relayB = openRelay(gateway.Internet(), c.pair.b->history()[5]);
  if (!relayB) return Fail(relayB.error());
  c.relayA = std::move(*relayA);
  c.relayB = std::move(*relayB);
  if (auto st = relayDatagram(c.relayA, c.relayB, "from A"); !st) return Fail(st.error());
  if (auto st = relayDatagram(c.relayB, c.relayA, "from B"); !st) return Fail(st.error());
  return c;
}

}  // namespace

Result<ConnectedGatewayPair> connectBehindGateway(const testing::GatewayLab& gateway, std::string tokenA,
                                                  std::string tokenB, StartParams paramsA) {
  Error last = Error::New("not tried");
  for (int attempt = 0; attempt < kGatewayAttempts; ++attempt) {
    auto c = connectOnce(gateway, tokenA, tokenB, paramsA);
    if (!c) return c;
    if (forwardedLocalPorts(gateway).contains(sessionPort(c->signalA))) return c;
    last = Error::New("the session found no gateway in time, " + std::to_string(kGatewayAttempts) + " times");
  }
  return Fail(last);
}

Result<WaitingSession> startWaiting(EngineHost& host, const testing::GatewayLab& gateway, Millis ttl) {
  WaitingSession w;
  w.params.to = "carol";
  w.params.toIncarnation = "inc-carol";
  w.params.stunURLs = {gatewayLabSTUN()};
  for (int attempt = 0; attempt < kGatewayAttempts; ++attempt) {
    if (attempt > 0) {
      // Retire the attempt without a mapping; the next is a new generation.
      if (auto st = host.send(retireCommand(host.token(), w.params.to, w.params.generation)); !st) return Fail(st.error());
      if (auto e = host.waitFor("peer-status unavailable generation-retired", Millis(10'000)); !e) {
        return Fail(e.error());
      }
      ++w.params.generation;
    }
    w.params.expiresAt = platform::UnixMillis() + ttl.count();
    w.expiry = Clock::now() + ttl;
    if (auto st = host.send(startCommand(host.token(), w.params)); !st) return Fail(st.error());
    auto signal = host.waitFor("signal descriptor", Millis(20'000));
    if (!signal) return Fail(signal.error());
    w.port = sessionPort(*signal);
    if (forwardedLocalPorts(gateway).contains(w.port)) return w;
  }
  return Fail(Error::New("the waiting session found no gateway in time, " + std::to_string(kGatewayAttempts) +
                         " times"));
}

}  // namespace orbelune::cmd::lab
