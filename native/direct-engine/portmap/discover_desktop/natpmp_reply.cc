#include "portmap/discover_desktop/natpmp_reply.h"

#include "portmap/discover_desktop/big_endian.h"

namespace orbelune::portmap {

using platform::Error;

const Error& ErrMalformedNatPmpReply() {
  static const Error& e = Error::Fixed("nat-pmp: malformed response");
  return e;
}

namespace {

constexpr size_t kCommonSize = 8;
constexpr size_t kPublicAddressSize = 12;
constexpr size_t kMappingSize = 16;

// Offsets, sections 3.2 and 3.3.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffOpcode = 1;
constexpr size_t kOffResultCode = 2;
constexpr size_t kOffEpoch = 4;
constexpr size_t kOffPublicAddress = 8;
constexpr size_t kOffInternalPort = 8;
constexpr size_t kOffExternalPort = 10;
constexpr size_t kOffLifetime = 12;

// Request offsets, section 3.3.
constexpr size_t kOffRequestInternalPort = 4;
constexpr size_t kOffRequestSuggestedPort = 6;
constexpr size_t kOffRequestLifetime = 8;

}  // namespace

std::array<uint8_t, 2> encodeNatPmpPublicAddressRequest() { return {0, kNatPmpRequestPublicAddress}; }

std::array<uint8_t, 12> encodeNatPmpMapRequest(uint8_t opcode, uint16_t internalPort, uint16_t suggestedExternalPort,
                                               uint32_t lifetime) {
  // version 0, opcode, 16 reserved bits of zero
  std::array<uint8_t, 12> b{0, opcode};
  writeU16(b, kOffRequestInternalPort, internalPort);
  writeU16(b, kOffRequestSuggestedPort, suggestedExternalPort);
  writeU32(b, kOffRequestLifetime, lifetime);
  return b;
}

std::optional<std::chrono::milliseconds> natPmpResendWait(int sent) {
  constexpr int kMaxSends = 9;
  if (sent < 0 || sent >= kMaxSends) return std::nullopt;
  return std::chrono::milliseconds(250) * (1 << sent);
}

platform::Result<NatPmpReply> parseNatPmpReply(std::span<const uint8_t> d) {
  // Fail if shorter than the common part.
  if (d.size() < kCommonSize) return platform::Fail(ErrMalformedNatPmpReply());
  // Fail unless version 0 and a response opcode.
  if (d[kOffVersion] != 0 || d[kOffOpcode] < kNatPmpResponseBit) return platform::Fail(ErrMalformedNatPmpReply());
  NatPmpReply r;
  r.opcode = d[kOffOpcode];
  r.resultCode = readU16(d, kOffResultCode);
  r.epoch = readU32(d, kOffEpoch);
  if (r.resultCode != kNatPmpSuccess) {
    // A refused mapping may name the port it refuses.
    const bool mapping = r.opcode == kNatPmpOpMapUDP || r.opcode == kNatPmpOpMapTCP;
    if (mapping && d.size() >= kOffInternalPort + 2) r.internalPort = readU16(d, kOffInternalPort);
    return r;
  }
  // A success carries the body of its opcode.
  switch (r.opcode) {
    case kNatPmpOpPublicAddress:
      if (d.size() < kPublicAddressSize) return platform::Fail(ErrMalformedNatPmpReply());
      r.publicAddress = platform::IPAddr::V4(d.subspan(kOffPublicAddress).first<4>());
      return r;
    case kNatPmpOpMapUDP:
    case kNatPmpOpMapTCP:
      if (d.size() < kMappingSize) return platform::Fail(ErrMalformedNatPmpReply());
      r.internalPort = readU16(d, kOffInternalPort);
      r.externalPort = readU16(d, kOffExternalPort);
      r.lifetime = readU32(d, kOffLifetime);
      return r;
    default:
      return platform::Fail(ErrMalformedNatPmpReply());
  }
}

}  // namespace orbelune::portmap
