// Connected engines for the adapter's tests and benchmark: an engine whose
// route was selected by a scripted peer socket that answered its probes, on
// loopback.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"
#include "testing/probe_peer.h"
#include "wire/descriptor.h"

namespace orbelune::adapter {

struct ScriptedRoute {
  std::shared_ptr<platform::UDPSocket> socket;  // the engine's
  std::shared_ptr<engine::Engine> engine;
  wire::Descriptor local;
  wire::Descriptor remote;
  std::unique_ptr<testing::ProbePeer> peer;  // answered the engine's probes
  engine::RouteState state;                  // as WaitRoute returned it
  // The engine's first request for each local endpoint, by index; the one
  // for index 0 has been answered.
  std::vector<testing::ReceivedProbe> firstRequests;
};

struct ScriptedRouteOptions {
  platform::IPAddr bindIP = platform::IPAddr::V4Loopback();
  // Clients that pair RTP and RTCP want an even relayed port.
  bool evenPort = false;
  // More local endpoints after the socket's own (index 0).
  std::vector<wire::Endpoint> extraLocal;
  int64_t localTTLMillis = 60'000;
  int64_t remoteTTLMillis = 60'000;
  // What the engine is given instead of the bare socket (a wrapper).
  std::function<std::shared_ptr<platform::PacketConn>(std::shared_ptr<platform::PacketConn>)> wrapSocket;
};

// Binds the engine's socket, starts probing the peer, waits for the first
// request naming each local endpoint and answers the one for endpoint 0.
// Every wait is bounded.
platform::Result<ScriptedRoute> ConnectScriptedRoute(const ScriptedRouteOptions& options = {});

// The peer's valid response to one of the engine's requests.
wire::Probe ResponseTo(const ScriptedRoute& route, const wire::Probe& request);

// A fresh valid request of the peer to the engine.
wire::Probe RequestTo(const ScriptedRoute& route);

// Bounded waits of the tests.
inline constexpr auto kTestWait = std::chrono::seconds(5);

}  // namespace orbelune::adapter
