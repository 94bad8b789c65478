// The PCP client (RFC 6887): MAP mappings for UDP on the default gateway's
// port 5351, and the ANNOUNCE probe that tells whether a gateway speaks PCP.
#pragma once

#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// The client of the PCP server on gatewayIP, sending from localIP.
// Type() is "PCP".
std::shared_ptr<Gateway> NewPcpGateway(const platform::IPAddr& gatewayIP, const platform::IPAddr& localIP);

// Asks gatewayIP with an ANNOUNCE request whether it runs a PCP server.
// Returns the client when it answers with success before ctx ends. Errors:
// ctx's error, ErrPcpUnsupported() when it answers that it does not speak
// this version (a NAT-PMP-only gateway does), socket errors.
platform::Result<std::shared_ptr<Gateway>> ProbePcpGateway(const platform::Context& ctx,
                                                           const platform::IPAddr& gatewayIP);

const platform::Error& ErrPcpUnsupported();  // "pcp: gateway does not support PCP version 2"

}  // namespace orbelune::portmap
