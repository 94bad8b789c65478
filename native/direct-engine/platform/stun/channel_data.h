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

// The datagram is not a well-formed ChannelData message.
const Error& ErrNotChannelData();

inline bool IsChannelNumber(uint16_t n) { return n >= kMinChannel && n <= kMaxChannel; }

// The cheap classifier: the two leading bits are 01 (section 12: STUN
// messages start with 00, ChannelData with 01).
inline bool IsChannelData(std::span<const uint8_t> data) { return !data.empty() && (data[0] & 0xC0) == 0x40; }

struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;  // a view into the datagram
};

// A whole UDP datagram: a channel in 0x4000-0x4FFF, a length that fits, and
// at most the padding to the next multiple of 4 after the data (section
// 12.5: padding is optional on UDP; anything longer is refused).
Result<ChannelData> DecodeChannelData(std::span<const uint8_t> datagram);

// Writes the 4-byte header for length bytes of data on channel into out,
// which must hold at least kChannelDataHeaderSize bytes. No padding: it is
// optional on UDP and saves bytes.
void WriteChannelDataHeader(std::span<uint8_t> out, uint16_t channel, uint16_t length);

}  // namespace orbelune::platform::stun
