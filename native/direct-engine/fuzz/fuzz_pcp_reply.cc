// A datagram that reaches the PCP client's socket (RFC 6887): the parser,
// then the checks that decide whether it answers the client's request, as
// the PCP client runs them. Checks what the parser promises about any
// response it accepts, and that nothing but a matching response from the
// server's address and port is ever trusted.
//
// Input: [selector][datagram]. selector % 4 picks the source: the server
// (192.0.2.1:5351), the server in IPv4-mapped form, another port of the
// server, another address; selector / 4 % 2 the request that waits: a MAP
// (nonce 1..12, UDP, internal port 5000) or an ANNOUNCE.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "portmap/discover_desktop/natpmp_reply.h"
#include "portmap/discover_desktop/pcp_codec.h"
#include "portmap/discover_desktop/pcp_exchange.h"

namespace {

using namespace orbelune::portmap;
using orbelune::platform::IPAddr;
using orbelune::platform::UDPAddr;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkParser(std::span<const uint8_t> d) {
  const auto reply = parsePcpReply(d);
  if (!reply) return;
  check(d.size() >= kPcpHeaderSize && d.size() <= kPcpMaxMessage && d.size() % 4 == 0);
  check((d[1] & kPcpResponseBit) != 0);
  check(reply->opcode == (d[1] & 0x7f));
  check(reply->hasMapData == (reply->opcode == kPcpOpMap && d.size() >= kPcpMapSize));
  if (reply->hasMapData) {
    check(reply->externalIP.IsValid());
    // IPv4-mapped addresses come out as IPv4.
    check(!reply->externalIP.Is4In6());
  }
}

PcpMapRequest mapRequest() {
  PcpMapRequest r;
  r.lifetime = 120;
  r.clientIP = IPAddr::V4(192, 168, 1, 20);
  for (size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = static_cast<uint8_t>(i + 1);
  r.protocol = 17;
  r.internalPort = 5000;
  r.suggestedExternalPort = 5000;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  checkParser(datagram);

  const UDPAddr server{IPAddr::V4(192, 0, 2, 1), kPcpServerPort};
  const UDPAddr sources[4] = {server, UDPAddr{server.ip.As16(), kPcpServerPort}, UDPAddr{server.ip, 5350},
                              UDPAddr{IPAddr::V4(192, 0, 2, 2), kPcpServerPort}};
  const UDPAddr& source = sources[data[0] % 4];
  const bool map = data[0] / 4 % 2 == 0;
  const PcpMapRequest request = mapRequest();
  const auto matches = [&](const PcpReply& r) { return !map || pcpMapReplyMatches(request, r); };

  PcpReply out;
  const PcpVerdict verdict =
      judgePcpResponse(datagram, source, server, map ? kPcpOpMap : kPcpOpAnnounce, matches, out);
  if (source.ip.Unmap() != server.ip || source.port != server.port) check(verdict == PcpVerdict::kIgnore);
  const auto reply = parsePcpReply(datagram);
  switch (verdict) {
    case PcpVerdict::kAccept:
      check(reply.has_value() && reply->version == kPcpVersion && reply->resultCode != kPcpUnsuppVersion);
      check(out.opcode == (map ? kPcpOpMap : kPcpOpAnnounce));
      if (map) {
        check(out.hasMapData && out.nonce == request.nonce && out.protocol == 17 && out.internalPort == 5000);
      }
      break;
    case PcpVerdict::kUnsupported:
      check((reply && reply->resultCode == kPcpUnsuppVersion) ||
            (!reply && parseNatPmpReply(datagram).value_or(NatPmpReply{}).resultCode == kNatPmpUnsupportedVersion));
      break;
    case PcpVerdict::kIgnore:
      break;
  }
  return 0;
}
