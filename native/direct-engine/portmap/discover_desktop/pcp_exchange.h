// One PCP request and its response: send, resend as RFC 6887 section 8.1.1
// says, and trust a datagram only after its checks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "portmap/discover_desktop/pcp_codec.h"

namespace orbelune::portmap {

enum class PcpVerdict { kIgnore, kAccept, kUnsupported };

// The ordered checks of pcpExchange for one datagram from `source`, which
// answers a request with `opcode` sent to `server`: kAccept (the response is
// in out), kUnsupported, or kIgnore for a stale or foreign datagram.
PcpVerdict judgePcpResponse(std::span<const uint8_t> datagram, const platform::UDPAddr& source,
                            const platform::UDPAddr& server, uint8_t opcode,
                            const std::function<bool(const PcpReply&)>& matches, PcpReply& out);

// Sends request from a fresh socket on localIP to the server and returns the
// first response that passes, in order: it comes from the server's address
// and port 5351; it parses; it has version 2 and the request's opcode; it is
// not UNSUPP_VERSION; `matches` accepts it (nonce and fields of the request).
// Anything else is stale or foreign and the wait goes on. Errors: ctx's own
// error when it ends first; ErrPcpUnsupported() when the server answers
// UNSUPP_VERSION, in PCP or as a NAT-PMP server (RFC 6887 section 9); socket
// and random source errors.
platform::Result<PcpReply> pcpExchange(const platform::Context& ctx, const platform::IPAddr& serverIP,
                                       const platform::IPAddr& localIP, std::span<const uint8_t> request,
                                       uint8_t opcode, const std::function<bool(const PcpReply&)>& matches);

}  // namespace orbelune::portmap
