// NAT-PMP (RFC 6886) messages as bytes: the client's two requests, and the
// parser of responses, which reads both the answers to those requests and
// what a NAT-PMP-only gateway sends our PCP socket: its "Unsupported Version"
// response to any PCP request (RFC 6887 section 9).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

inline constexpr uint8_t kNatPmpRequestPublicAddress = 0;  // request opcodes, sections 3.2 and 3.3
inline constexpr uint8_t kNatPmpRequestMapUDP = 1;
inline constexpr uint8_t kNatPmpRequestMapTCP = 2;
inline constexpr uint8_t kNatPmpResponseBit = 128;  // a response's opcode is 128 + the request's
inline constexpr uint8_t kNatPmpOpPublicAddress = 128;  // response opcodes
inline constexpr uint8_t kNatPmpOpMapUDP = 129;
inline constexpr uint8_t kNatPmpOpMapTCP = 130;
inline constexpr uint16_t kNatPmpSuccess = 0;  // result codes, section 3.5
inline constexpr uint16_t kNatPmpUnsupportedVersion = 1;

struct NatPmpReply {
  uint8_t opcode = 0;  // 128 + the request's opcode
  uint16_t resultCode = 0;
  uint32_t epoch = 0;
  // Set only in a successful response of the matching opcode, but for
  // internalPort, which a mapping's error response sets too when it carries
  // the field (0 when it stops after the common part).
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

// The public address request, section 3.2.
std::array<uint8_t, 2> encodeNatPmpPublicAddressRequest();
// A mapping request of section 3.3 (opcode kNatPmpRequestMapUDP or
// kNatPmpRequestMapTCP); lifetime 0 with suggested port 0 deletes the
// mapping of internalPort (section 3.4).
std::array<uint8_t, 12> encodeNatPmpMapRequest(uint8_t opcode, uint16_t internalPort, uint16_t suggestedExternalPort,
                                               uint32_t lifetime);

// How long a client waits for the answer after its send number sent + 1
// (section 3.1): 250 ms, doubling with each send, up to 64 s after the ninth;
// nullopt once nine sends went unanswered, when the gateway is taken not to
// speak NAT-PMP.
std::optional<std::chrono::milliseconds> natPmpResendWait(int sent);

const platform::Error& ErrMalformedNatPmpReply();  // "nat-pmp: malformed response"

}  // namespace orbelune::portmap
