// Message integrity and fingerprint (RFC 8489 sections 9.2.2, 14.5, 14.7):
// the long-term key, HMAC-SHA1 over a message prefix with the length field
// adjusted, and the CRC-32 fingerprint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/stun/message.h"

namespace orbelune::platform::stun {

inline constexpr size_t kLongTermKeySize = 16;  // MD5
using LongTermKey = std::array<uint8_t, kLongTermKeySize>;
using IntegrityValue = std::array<uint8_t, kMessageIntegritySize>;

// MD5(username ":" realm ":" password), RFC 8489 section 9.2.2. The texts
// are used as given: callers pass credentials that need no OpaqueString
// preparation (ours are ASCII).
LongTermKey MakeLongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// HMAC-SHA1 over message[0, integrityAt) where integrityAt is the offset at
// which the MESSAGE-INTEGRITY attribute stands (or will stand); the header's
// length field is taken as if the message ended right after that attribute
// (section 14.5). message must hold at least the header and integrityAt bytes.
IntegrityValue ComputeIntegrity(std::span<const uint8_t> message, size_t integrityAt,
                                std::span<const uint8_t> key);

// True when m carries MESSAGE-INTEGRITY and its value is the HMAC under key.
// The comparison takes the same time whatever the bytes.
bool CheckIntegrity(const Message& m, std::span<const uint8_t> key);

// CRC-32 of the bytes XOR 0x5354554e (section 14.7).
uint32_t ComputeFingerprint(std::span<const uint8_t> bytes);

}  // namespace orbelune::platform::stun
