// The built-in gateway discovery of desktop systems: PCP, NAT-PMP and UPnP
// IGD searched at once on the local network.
#pragma once

#include <memory>

#include "platform/context.h"
#include "portmap/discover_desktop/gateway_stream.h"

namespace orbelune::portmap {

// The protocols one search covers.
struct DiscoveryProtocols {
  bool PCP = true;
  bool NATPMP = true;
  bool UPnPIGD = true;
};

// How long the PCP and NAT-PMP probes wait for the gateway's answer.
// Together with the mapping itself this fits in the session's 3 s budget.
inline constexpr auto kProbeWindow = std::chrono::seconds(1);
// The whole of the UPnP probe: the search listens up to one second (devices
// answer within MX = 1 s), and the description and connection status of the
// first device that passes are read within what is left. The search ends at
// that device, so a LAN gateway usually leaves most of it unused.
inline constexpr auto kUpnpProbeWindow = std::chrono::milliseconds(1800);

// Starts the search and returns its stream at once. Each protocol's search
// runs on its own task: PCP (ANNOUNCE to the IPv4 default gateway's port
// 5351), NAT-PMP (a public-address request to the same gateway's port 5351)
// and UPnP IGD (SSDP). Each delivers the gateway it finds,
// or nothing, and finishes; the stream ends when all have finished, and the
// consumer stops waiting when ctx ends.
std::shared_ptr<GatewayStream> DiscoverGateways(const platform::Context& ctx, DiscoveryProtocols protocols = {});

}  // namespace orbelune::portmap
