// Which gateways are tried, in which order: PCP first, then UPnP IGD, then
// NAT-PMP, at most one of each.
#pragma once

#include <optional>
#include <string_view>

#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// The rank of a gateway whose type is not recognised.
inline constexpr int kUnsupportedRank = 100;

// Classifies a gateway's Type text: trimmed, lower-cased and with "_" read as
// "-", it is "pcp" when it holds "pcp", else "nat-pmp" when it holds "nat-pmp"
// or "natpmp", else "upnp-igd" when it holds "upnp" or "igd"; otherwise
// nullopt (unsupported).
std::optional<std::string_view> mappingProtocol(std::string_view type);

// 0 "pcp", 1 "upnp-igd", 2 "nat-pmp", kUnsupportedRank for anything else.
int protocolRank(std::string_view protocol);

// A stably sorted copy of gateways with the unsupported ones dropped and only
// the first gateway of each protocol kept: at most three, PCP, UPnP IGD,
// NAT-PMP. Null entries are dropped too.
GatewayList rankGateways(const GatewayList& gateways);

}  // namespace orbelune::portmap
