// Typed attribute values: decoders over attribute value bytes (views, no
// allocation) with their size and range rules. Encoders live in Builder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/stun/message.h"

namespace orbelune::platform::stun {

// Address families of the address attributes and of
// REQUESTED-ADDRESS-FAMILY (RFC 8489 section 14.1, RFC 8656 section 18.11).
inline constexpr uint8_t kFamilyIPv4 = 0x01;
inline constexpr uint8_t kFamilyIPv6 = 0x02;
// REQUESTED-TRANSPORT protocol number for UDP (RFC 8656 section 18.9).
inline constexpr uint8_t kProtocolUDP = 17;

// Longest texts, in bytes (RFC 8489 sections 14.3, 14.8, 14.9, 14.10, 14.14).
inline constexpr size_t kMaxUsernameBytes = 512;
inline constexpr size_t kMaxTextBytes = 763;  // REALM, NONCE, SOFTWARE, reason phrase

// The value of the first attribute of that type, or ErrAttributeMissing().
Result<std::span<const uint8_t>> Require(const Message& m, uint16_t type);

// The first attribute of that type, decoded by decode (one of the decoders
// below): ErrAttributeMissing() when absent, else what decode returns.
template <typename Decode>
auto Get(const Message& m, uint16_t type, Decode decode) -> decltype(decode(std::span<const uint8_t>{})) {
  const auto a = m.Find(type);
  if (!a) return Fail(ErrAttributeMissing());
  return decode(a->value);
}

// MAPPED-ADDRESS: family 1 with 4 address bytes or family 2 with 16.
Result<UDPAddr> DecodeAddress(std::span<const uint8_t> value);
// XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS: the port XOR
// the cookie's top half, the address XOR the cookie (and the transaction ID
// for IPv6), RFC 8489 section 14.2.
Result<UDPAddr> DecodeXorAddress(std::span<const uint8_t> value, const TransactionID& id);
// The address attribute of that type in m, decoded: ErrAttributeMissing()
// when absent, ErrMalformedAttribute() when its value is malformed.
Result<UDPAddr> GetXorAddress(const Message& m, uint16_t type);

struct ErrorCode {
  int code = 0;             // 300-699
  std::string_view reason;  // UTF-8, a view into the message
};
// Class 3-6 and number 0-99 (section 14.8).
Result<ErrorCode> DecodeErrorCode(std::span<const uint8_t> value);

// A text attribute of at most maxBytes bytes.
Result<std::string_view> DecodeText(std::span<const uint8_t> value, size_t maxBytes);

// LIFETIME (seconds), 4 bytes.
Result<uint32_t> DecodeLifetime(std::span<const uint8_t> value);
// REQUESTED-TRANSPORT: the protocol byte of a 4-byte value.
Result<uint8_t> DecodeRequestedTransport(std::span<const uint8_t> value);
// REQUESTED-ADDRESS-FAMILY and ADDITIONAL-ADDRESS-FAMILY: the family byte of
// a 4-byte value, whatever it is (the caller decides what it can serve).
Result<uint8_t> DecodeAddressFamily(std::span<const uint8_t> value);
// CHANNEL-NUMBER: the number in the first two of 4 bytes (range unchecked).
Result<uint16_t> DecodeChannelNumber(std::span<const uint8_t> value);
// EVEN-PORT: 1 byte; true when the R bit asks to reserve the next port.
Result<bool> DecodeEvenPort(std::span<const uint8_t> value);
// UNKNOWN-ATTRIBUTES: a list of 16-bit types.
Result<std::vector<uint16_t>> DecodeUnknownAttributes(std::span<const uint8_t> value);

}  // namespace orbelune::platform::stun
