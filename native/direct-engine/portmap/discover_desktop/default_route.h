// The IPv4 default gateway of this network namespace and the local address
// that reaches it. Reading the routing table and asking the kernel for a
// source address send nothing on the network.
#pragma once

#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

// The gateway of the IPv4 default route with the lowest metric in the text
// of /proc/net/route (routes that are up and go through a gateway); nullopt
// when there is none.
std::optional<platform::IPAddr> parseDefaultGatewayIPv4(std::string_view procNetRoute);

// The gateway of this network namespace's IPv4 default route:
// parseDefaultGatewayIPv4 of /proc/net/route on Linux; on Windows the
// default route of the routing table that Windows itself would use (the
// route's metric plus its interface's), or the one with the lowest route
// metric where the system cannot be asked (Wine). Errors:
// ErrNoDefaultGateway().
platform::Result<platform::IPAddr> DefaultGatewayIPv4();

// The local address the system picks as source toward dest: a connected
// UDP socket that never sends (on Windows the best route's source, or that
// socket where the system cannot be asked). Errors: "portmap: local address toward %s: ...".
platform::Result<platform::IPAddr> LocalAddressToward(const platform::IPAddr& dest);

const platform::Error& ErrNoDefaultGateway();  // "portmap: no IPv4 default gateway"

}  // namespace orbelune::portmap
