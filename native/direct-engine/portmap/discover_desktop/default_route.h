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

// parseDefaultGatewayIPv4 of this namespace's /proc/net/route. Errors:
// ErrNoDefaultGateway().
platform::Result<platform::IPAddr> DefaultGatewayIPv4();

// The local address the kernel picks as source toward dest (a connected UDP
// socket that never sends). Errors: "portmap: local address toward %s: ...".
platform::Result<platform::IPAddr> LocalAddressToward(const platform::IPAddr& dest);

const platform::Error& ErrNoDefaultGateway();  // "portmap: no IPv4 default gateway"

}  // namespace orbelune::portmap
