// ChannelData framing (RFC 8656 section 12.4): a 2-byte channel number, a
// 2-byte length and the application data, padded to 4 bytes on streams and
// optionally on UDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace orbelune::platform::stun {

inline constexpr size_t kChannelDataHeaderSize = 4;
// Channel numbers a client may bind (RFC 8656 section 12).
inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x4FFF;
// RFC 5766 allowed up to 0x7FFF; the two leading bits 01 still mark them.
inline constexpr uint16_t kMaxLegacyChannel = 0x7FFF;

// The datagram is not a well-formed ChannelData message.
const Error& ErrNotChannelData();

inline bool IsChannelNumber(uint16_t n, uint16_t max = kMaxChannel) { return n >= kMinChannel && n <= max; }

// The cheap classifier: the two leading bits are 01 (section 12: STUN
// messages start with 00, ChannelData with 01).
inline bool IsChannelData(std::span<const uint8_t> data) { return !data.empty() && (data[0] & 0xC0) == 0x40; }

struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;  // a view into the datagram
};

// A whole UDP datagram: a channel in 0x4000 to max (0x4FFF, or 0x7FFF for
// RFC 5766 peers), a length that fits, and at most the padding to the next
// multiple of 4 after the data (section 12.5: padding is optional on UDP;
// anything longer is refused).
Result<ChannelData> DecodeChannelData(std::span<const uint8_t> datagram, uint16_t max = kMaxChannel);

// Writes the 4-byte header for length bytes of data on channel into out,
// which must hold at least kChannelDataHeaderSize bytes. No padding: it is
// optional on UDP and saves bytes.
void WriteChannelDataHeader(std::span<uint8_t> out, uint16_t channel, uint16_t length);

}  // namespace orbelune::platform::stun
