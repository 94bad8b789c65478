// Two engines across a home gateway (testing::GatewayLab), for fault tests
// of sessions that hold a port mapping: engine A behind the gateway, engine B
// on the lab's internet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/error.h"
#include "testing/gateway_lab.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/relay_load.h"

namespace orbelune::cmd::lab {

// Behind a home gateway (testing::GatewayLab): engine A in the client
// namespace and engine B on the internet. startSessions gives each a session
// for the other that asks the lab's STUN server; connectPair then connects
// them. A's session maps its port on the gateway before it publishes.
struct GatewayPair {
  static platform::Result<GatewayPair> Start(const testing::GatewayLab& gateway, std::string tokenA,
                                             std::string tokenB);
  // Starts A's session as `paramsA` says (its STUN server replaced by the
  // lab's) and B's as its mirror.
  platform::Status startSessions(StartParams paramsA = {});

  std::unique_ptr<EngineHost> a, b;
  StartParams paramsA, paramsB;
};
// The lab's STUN server, for starts of sessions inside a gateway lab.
std::string gatewayLabSTUN();

// In a test body: skips the test when no gateway lab can be built here.
#define ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB()                                               \
  do {                                                                                    \
    if (auto orbelune_why = ::orbelune::testing::GatewayLab::Unavailable()) {             \
      GTEST_SKIP() << *orbelune_why;                                                      \
    }                                                                                     \
  } while (0)

// The local ports of the client that the gateway forwards to now.
std::set<uint16_t> forwardedLocalPorts(const testing::GatewayLab& gateway);
// Whether the gateway stops forwarding to a local port within 10 s. The
// forward going is what a test waits for: on a loaded machine the daemon
// may remove it after the engine stopped waiting for its answer.
bool forwardEnds(const testing::GatewayLab& gateway, uint16_t localPort);
// Expects what a closed session held to be gone while its engine runs on:
// the gateway's forward to its port, its socket and, unless 0, its loopback
// relay's port.
void expectSessionReleased(const testing::GatewayLab& gateway, uint16_t sessionPort, uint16_t loopbackPort);

// A session searches for gateways within a fixed window; on a loaded
// machine the lab's daemon can answer too late, and the session goes on
// without a mapping. Tests whose subject is not the search start such a
// session again, up to this many times in all.
inline constexpr int kGatewayAttempts = 8;

// A gateway pair (A behind the gateway, B on the internet) connected, with a
// TURN client on each side's relay that has carried one datagram each way,
// and A's session holding its gateway mapping.
struct ConnectedGatewayPair {
  GatewayPair pair;
  Holdings beforeA;      // A before its first session
  Event signalA;         // A's published descriptor
  Event loopbackA;       // A's loopback event
  RelayClient relayA, relayB;
};
platform::Result<ConnectedGatewayPair> connectBehindGateway(const testing::GatewayLab& gateway, std::string tokenA,
                                                            std::string tokenB, StartParams paramsA = {});

// A second session of A's, to "carol", that holds its gateway mapping, has
// published and then waits for a peer that never answers, until its expiry
// ttl after its start. An attempt that found no gateway in time is retired
// and started again with the next generation.
struct WaitingSession {
  StartParams params;
  uint16_t port = 0;  // its local port
  std::chrono::steady_clock::time_point expiry;
};
platform::Result<WaitingSession> startWaiting(EngineHost& host, const testing::GatewayLab& gateway, Millis ttl);

}  // namespace orbelune::cmd::lab
