// NAT-PMP (RFC 6886) responses as bytes. The NAT-PMP client itself runs on
// libnatpmp; this parser reads the answers of NAT-PMP servers that reach our
// own PCP socket: a NAT-PMP-only gateway answers a PCP request with its
// "Unsupported Version" response (RFC 6887 section 9).
#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

inline constexpr uint8_t kNatPmpOpPublicAddress = 128;  // response opcodes, section 3.2 and 3.3
inline constexpr uint8_t kNatPmpOpMapUDP = 129;
inline constexpr uint8_t kNatPmpOpMapTCP = 130;
inline constexpr uint16_t kNatPmpSuccess = 0;  // result codes, section 3.5
inline constexpr uint16_t kNatPmpUnsupportedVersion = 1;

struct NatPmpReply {
  uint8_t opcode = 0;  // 128 + the request's opcode
  uint16_t resultCode = 0;
  uint32_t epoch = 0;
  // Set only in a successful response of the matching opcode.
  platform::IPAddr publicAddress;  // opcode 128
  uint16_t internalPort = 0;       // opcodes 129 and 130
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;
};

// Parses one datagram as a NAT-PMP response: version 0, an opcode of 128 or
// more, and at least the 8-byte common part. A successful response must be
// one of the three known opcodes with its full body (12 or 16 bytes); an
// error response may stop after the common part. Extra bytes are ignored.
// Errors: ErrMalformedNatPmpReply().
platform::Result<NatPmpReply> parseNatPmpReply(std::span<const uint8_t> datagram);

const platform::Error& ErrMalformedNatPmpReply();  // "nat-pmp: malformed response"

}  // namespace orbelune::portmap
