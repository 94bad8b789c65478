#include "portmap/discover_desktop/pcp_exchange.h"

#include <array>

#include "platform/random.h"
#include "portmap/discover_desktop/gateway_exchange.h"
#include "portmap/discover_desktop/natpmp_reply.h"
#include "portmap/discover_desktop/pcp_gateway.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::Result;
using platform::UDPAddr;

namespace {

// RAND of section 8.1.1, uniform in [-0.1, 0.1].
Result<double> retransmitRand() {
  std::array<uint8_t, 4> b{};
  if (auto st = platform::RandomBytes(b); !st) return platform::Fail(st.error());
  const uint32_t u = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return (static_cast<double>(u) / 4294967295.0) * 0.2 - 0.1;
}

}  // namespace

PcpVerdict judgePcpResponse(std::span<const uint8_t> datagram, const UDPAddr& source, const UDPAddr& server,
                            uint8_t opcode, const std::function<bool(const PcpReply&)>& matches, PcpReply& out) {
  // Ignore anything but the server's address and port.
  if (source.ip.Unmap() != server.ip || source.port != server.port) return PcpVerdict::kIgnore;
  auto reply = parsePcpReply(datagram);
  if (!reply) {
    // A NAT-PMP-only server answers any other version with its own
    // "Unsupported Version" response.
    auto natpmp = parseNatPmpReply(datagram);
    if (natpmp && natpmp->resultCode == kNatPmpUnsupportedVersion) return PcpVerdict::kUnsupported;
    return PcpVerdict::kIgnore;
  }
  // A server of another PCP version says so with UNSUPP_VERSION.
  if (reply->resultCode == kPcpUnsuppVersion) return PcpVerdict::kUnsupported;
  // Ignore other versions and other operations.
  if (reply->version != kPcpVersion || reply->opcode != opcode) return PcpVerdict::kIgnore;
  // Ignore answers to other requests (another nonce, port or protocol).
  if (!matches(*reply)) return PcpVerdict::kIgnore;
  out = *reply;
  return PcpVerdict::kAccept;
}

Result<PcpReply> pcpExchange(const Context& ctx, const IPAddr& serverIP, const IPAddr& localIP,
                             std::span<const uint8_t> request, uint8_t opcode,
                             const std::function<bool(const PcpReply&)>& matches) {
  std::chrono::nanoseconds rt{0};
  const auto schedule = [&rt](int /*sent*/) -> Result<std::chrono::nanoseconds> {
    auto rand = retransmitRand();
    if (!rand) return platform::Fail(rand.error());
    rt = pcpRetransmitTimeout(rt, *rand);
    return rt;
  };
  const UDPAddr server{serverIP.Unmap(), kPcpServerPort};
  PcpReply reply;
  const auto judge = [&](std::span<const uint8_t> datagram) -> Result<ExchangeVerdict> {
    // The exchange passes on only the server's own datagrams.
    switch (judgePcpResponse(datagram, server, server, opcode, matches, reply)) {
      case PcpVerdict::kAccept:
        return ExchangeVerdict::kAccept;
      case PcpVerdict::kUnsupported:
        return platform::Fail(ErrPcpUnsupported());
      case PcpVerdict::kIgnore:
        break;
    }
    return ExchangeVerdict::kIgnore;
  };
  if (auto st = gatewayExchange(ctx, serverIP, localIP, request, schedule, judge); !st) {
    return platform::Fail(st.error());
  }
  return reply;
}

}  // namespace orbelune::portmap
