// The Port Control Protocol (RFC 6887) messages this client sends and
// receives: MAP and ANNOUNCE requests, and responses. Pure functions over
// bytes; sizes and big-endian fields at fixed offsets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

inline constexpr uint16_t kPcpServerPort = 5351;  // RFC 6887 section 19.1
inline constexpr uint8_t kPcpVersion = 2;
inline constexpr uint8_t kPcpOpAnnounce = 0;
inline constexpr uint8_t kPcpOpMap = 1;
inline constexpr uint8_t kPcpResponseBit = 0x80;
inline constexpr size_t kPcpHeaderSize = 24;    // section 7.1 and 7.2
inline constexpr size_t kPcpMapSize = 24 + 36;  // header and MAP data, section 11.1
inline constexpr size_t kPcpMaxMessage = 1100;  // section 7

// Result codes of section 7.4 that the client acts on.
inline constexpr uint8_t kPcpSuccess = 0;
inline constexpr uint8_t kPcpUnsuppVersion = 1;

using PcpNonce = std::array<uint8_t, 12>;

struct PcpMapRequest {
  uint32_t lifetime = 0;  // seconds; 0 deletes the mapping
  platform::IPAddr clientIP;
  PcpNonce nonce{};
  uint8_t protocol = 0;  // IANA protocol number, 17 for UDP
  uint16_t internalPort = 0;
  uint16_t suggestedExternalPort = 0;    // 0: no preference
  platform::IPAddr suggestedExternalIP;  // invalid: no preference
};

std::array<uint8_t, kPcpMapSize> encodePcpMapRequest(const PcpMapRequest& request);
// An ANNOUNCE request (section 14.1): a header with lifetime 0 and no data.
std::array<uint8_t, kPcpHeaderSize> encodePcpAnnounceRequest(const platform::IPAddr& clientIP);

struct PcpReply {
  uint8_t version = 0;
  uint8_t opcode = 0;  // without the response bit
  uint8_t resultCode = 0;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  // MAP data, present for a MAP response of at least 60 bytes.
  bool hasMapData = false;
  PcpNonce nonce{};
  uint8_t protocol = 0;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  platform::IPAddr externalIP;  // IPv4-mapped addresses as IPv4
};

// Parses one datagram as a PCP response. Checks only the shape: 24 to 1100
// bytes, a multiple of 4, the response bit set. Whether it answers a given
// request is the caller's question. Errors: ErrMalformedPcpReply().
platform::Result<PcpReply> parsePcpReply(std::span<const uint8_t> datagram);

const platform::Error& ErrMalformedPcpReply();  // "pcp: malformed response"

// Whether a MAP response answers this MAP request (section 11.4): it has
// the MAP data, with the request's nonce, protocol and internal port.
bool pcpMapReplyMatches(const PcpMapRequest& request, const PcpReply& reply);

// The retransmission timer of section 8.1.1: the first timeout
// (1 + rand) * IRT, each later one (1 + rand) * min(2 * previous, MRT), with
// IRT 3 s and MRT 1024 s. rand lies in [-0.1, 0.1]; previous is zero for the
// first. MRC and MRD are 0: the caller's context is the only bound.
std::chrono::nanoseconds pcpRetransmitTimeout(std::chrono::nanoseconds previous, double rand);

}  // namespace orbelune::portmap
