#include "portmap/discover_desktop/natpmp_reply.h"

#include "portmap/discover_desktop/big_endian.h"

namespace orbelune::portmap {

using platform::Error;

const Error& ErrMalformedNatPmpReply() {
  static const Error e = Error::New("nat-pmp: malformed response");
  return e;
}

namespace {

constexpr size_t kCommonSize = 8;
constexpr size_t kPublicAddressSize = 12;
constexpr size_t kMappingSize = 16;
constexpr uint8_t kResponseBit = 128;

// Offsets, sections 3.2 and 3.3.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffOpcode = 1;
constexpr size_t kOffResultCode = 2;
constexpr size_t kOffEpoch = 4;
constexpr size_t kOffPublicAddress = 8;
constexpr size_t kOffInternalPort = 8;
constexpr size_t kOffExternalPort = 10;
constexpr size_t kOffLifetime = 12;

}  // namespace

platform::Result<NatPmpReply> parseNatPmpReply(std::span<const uint8_t> d) {
  // Fail if shorter than the common part.
  if (d.size() < kCommonSize) return platform::Fail(ErrMalformedNatPmpReply());
  // Fail unless version 0 and a response opcode.
  if (d[kOffVersion] != 0 || d[kOffOpcode] < kResponseBit) return platform::Fail(ErrMalformedNatPmpReply());
  NatPmpReply r;
  r.opcode = d[kOffOpcode];
  r.resultCode = readU16(d, kOffResultCode);
  r.epoch = readU32(d, kOffEpoch);
  if (r.resultCode != kNatPmpSuccess) return r;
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
