// The NAT-PMP client (RFC 6886): one request at a time to the gateway's port
// 5351 on the exchange PCP uses too, with the caller's context bounding every
// wait.
#pragma once

#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// The client of the NAT-PMP server on gatewayIP (IPv4). Type() is "NAT-PMP".
// Its operations fail with ctx's error when ctx ends first,
// ErrNatPmpNoAnswer(), "nat-pmp: ... refused with result N (name)" when the
// gateway refuses, or a socket error.
std::shared_ptr<Gateway> NewNatPmpGateway(const platform::IPAddr& gatewayIP);

// Asks the IPv4 default gateway for its public address. Returns the client
// when the gateway answers before ctx ends. Errors: ErrNoDefaultGateway(), and
// those of the client's operations.
platform::Result<std::shared_ptr<Gateway>> ProbeNatPmpGateway(const platform::Context& ctx);

// "nat-pmp: gateway did not answer": nine sends of a request went unanswered
// (RFC 6886 section 3.1).
const platform::Error& ErrNatPmpNoAnswer();

}  // namespace orbelune::portmap
