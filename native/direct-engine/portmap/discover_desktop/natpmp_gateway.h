// The NAT-PMP client (RFC 6886) on libnatpmp: its non-blocking request and
// response, with the caller's context bounding every wait.
#pragma once

#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// The client of the NAT-PMP server on gatewayIP (IPv4). Type() is "NAT-PMP".
std::shared_ptr<Gateway> NewNatPmpGateway(const platform::IPAddr& gatewayIP);

// Asks the default gateway, as libnatpmp finds it, for its public address.
// Returns the client when the gateway answers before ctx ends. Errors: ctx's
// error, libnatpmp's errors ("nat-pmp: ...").
platform::Result<std::shared_ptr<Gateway>> ProbeNatPmpGateway(const platform::Context& ctx);

}  // namespace orbelune::portmap
