// The public address of a gateway that has just made a mapping, and the
// address checks that go with it.
#pragma once

#include <memory>
#include <optional>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// GetExternalAddress of gateway, bounded by ctx. Returns the address (an
// IPv4-mapped IPv6 address as plain IPv4), or:
//   ctx's own error when ctx ends first;
//   "native-direct: external gateway address: %w" when the gateway fails;
//   ErrNonPublicAddress() for an invalid or non-public address;
//   ErrHelperTaskUnavailable() when no helper task can be started.
// The helper task may outlive the call; it ends when the gateway answers.
platform::Result<platform::IPAddr> externalAddress(const platform::Context& ctx, std::shared_ptr<Gateway> gateway);

// True for a valid address outside unspecified, 255.255.255.255, loopback,
// link-local unicast, multicast and the private ranges (10/8, 172.16/12,
// 192.168/16, fc00::/7). IPv4-mapped addresses are judged by their IPv4
// address. Shared address space (100.64/10) counts as public here.
bool isPublicAddress(const platform::IPAddr& ip);

// A copy of ip; a missing address stays missing.
std::optional<platform::IPAddr> cloneIP(const std::optional<platform::IPAddr>& ip);

}  // namespace orbelune::portmap
