#include "portmap/discover_desktop/pcp_codec.h"

#include <algorithm>

#include "portmap/discover_desktop/big_endian.h"

namespace orbelune::portmap {

using platform::Error;
using platform::IPAddr;

const Error& ErrMalformedPcpReply() {
  static const Error& e = Error::Fixed("pcp: malformed response");
  return e;
}

namespace {

// Common header, sections 7.1 (request) and 7.2 (response).
constexpr size_t kOffVersion = 0;
constexpr size_t kOffOpcode = 1;      // R bit and opcode
constexpr size_t kOffResultCode = 3;  // response only
constexpr size_t kOffLifetime = 4;
constexpr size_t kOffEpoch = 8;     // response only
constexpr size_t kOffClientIP = 8;  // request only, 16 bytes
// MAP opcode data, section 11.1, after the header.
constexpr size_t kOffNonce = 24;  // 12 bytes
constexpr size_t kOffProtocol = 36;
constexpr size_t kOffInternalPort = 40;
constexpr size_t kOffExternalPort = 42;
constexpr size_t kOffExternalIP = 44;  // 16 bytes

// Addresses travel in 16 bytes; IPv4 as ::ffff:a.b.c.d (section 5). "No
// preference" for IPv4 is ::ffff:0.0.0.0 (section 11.1).
void writeAddress(std::span<uint8_t> b, size_t at, const IPAddr& ip) {
  const IPAddr v = ip.IsValid() ? ip : IPAddr::V4Any();
  std::ranges::copy(v.Bytes16(), b.begin() + static_cast<ptrdiff_t>(at));
}

IPAddr readAddress(std::span<const uint8_t> b, size_t at) { return IPAddr::V6(b.subspan(at).first<16>()).Unmap(); }

void writeHeader(std::span<uint8_t> b, uint8_t opcode, uint32_t lifetime, const IPAddr& clientIP) {
  b[kOffVersion] = kPcpVersion;
  b[kOffOpcode] = opcode;
  writeU32(b, kOffLifetime, lifetime);
  writeAddress(b, kOffClientIP, clientIP);
}

}  // namespace

std::array<uint8_t, kPcpMapSize> encodePcpMapRequest(const PcpMapRequest& request) {
  std::array<uint8_t, kPcpMapSize> out{};
  writeHeader(out, kPcpOpMap, request.lifetime, request.clientIP);
  std::ranges::copy(request.nonce, out.begin() + kOffNonce);
  out[kOffProtocol] = request.protocol;
  writeU16(out, kOffInternalPort, request.internalPort);
  writeU16(out, kOffExternalPort, request.suggestedExternalPort);
  writeAddress(out, kOffExternalIP, request.suggestedExternalIP);
  return out;
}

std::array<uint8_t, kPcpHeaderSize> encodePcpAnnounceRequest(const IPAddr& clientIP) {
  std::array<uint8_t, kPcpHeaderSize> out{};
  writeHeader(out, kPcpOpAnnounce, 0, clientIP);
  return out;
}

platform::Result<PcpReply> parsePcpReply(std::span<const uint8_t> d) {
  // Section 7: a message is 24 to 1100 bytes, a multiple of 4.
  if (d.size() < kPcpHeaderSize || d.size() > kPcpMaxMessage || d.size() % 4 != 0) {
    return platform::Fail(ErrMalformedPcpReply());
  }
  // A request is not a response.
  if ((d[kOffOpcode] & kPcpResponseBit) == 0) return platform::Fail(ErrMalformedPcpReply());
  PcpReply r;
  r.version = d[kOffVersion];
  r.opcode = d[kOffOpcode] & static_cast<uint8_t>(~kPcpResponseBit);
  r.resultCode = d[kOffResultCode];
  r.lifetime = readU32(d, kOffLifetime);
  r.epoch = readU32(d, kOffEpoch);
  if (r.opcode == kPcpOpMap && d.size() >= kPcpMapSize) {
    r.hasMapData = true;
    std::copy_n(d.begin() + kOffNonce, r.nonce.size(), r.nonce.begin());
    r.protocol = d[kOffProtocol];
    r.internalPort = readU16(d, kOffInternalPort);
    r.externalPort = readU16(d, kOffExternalPort);
    r.externalIP = readAddress(d, kOffExternalIP);
  }
  return r;
}

bool pcpMapReplyMatches(const PcpMapRequest& request, const PcpReply& reply) {
  return reply.hasMapData && reply.nonce == request.nonce && reply.protocol == request.protocol &&
         reply.internalPort == request.internalPort;
}

std::chrono::nanoseconds pcpRetransmitTimeout(std::chrono::nanoseconds previous, double rand) {
  using std::chrono::duration;
  constexpr duration<double> kIRT{3.0};
  constexpr duration<double> kMRT{1024.0};
  rand = std::clamp(rand, -0.1, 0.1);
  const duration<double> base =
      previous <= std::chrono::nanoseconds::zero() ? kIRT : std::min(duration<double>(2 * previous), kMRT);
  return std::chrono::duration_cast<std::chrono::nanoseconds>((1.0 + rand) * base);
}

}  // namespace orbelune::portmap
