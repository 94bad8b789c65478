#include "platform/stun/channel_data.h"

#include "platform/stun/message.h"

namespace orbelune::platform::stun {

const Error& ErrNotChannelData() {
  static const Error& e = Error::Fixed("stun: not a ChannelData message");
  return e;
}

Result<ChannelData> DecodeChannelData(std::span<const uint8_t> datagram, uint16_t max) {
  if (datagram.size() < kChannelDataHeaderSize) return Fail(ErrNotChannelData());
  const uint16_t channel = ReadU16(datagram, 0);
  if (!IsChannelNumber(channel, max)) return Fail(ErrNotChannelData());
  const size_t length = ReadU16(datagram, 2);
  const size_t rest = datagram.size() - kChannelDataHeaderSize;
  // Section 12.5: a datagram shorter than the claimed length is discarded.
  if (length > rest || rest > Padded(length)) return Fail(ErrNotChannelData());
  return ChannelData{channel, datagram.subspan(kChannelDataHeaderSize, length)};
}

void WriteChannelDataHeader(std::span<uint8_t> out, uint16_t channel, uint16_t length) {
  WriteU16(out, 0, channel);
  WriteU16(out, 2, length);
}

}  // namespace orbelune::platform::stun
