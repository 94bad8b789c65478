#include "platform/stun/attributes.h"

#include <algorithm>
#include <array>

namespace orbelune::platform::stun {
namespace {

constexpr size_t kAddressHeaderSize = 4;  // reserved, family, port

Result<uint32_t> fourBytes(std::span<const uint8_t> value) {
  if (value.size() != 4) return Fail(ErrMalformedAttribute());
  return ReadU32(value, 0);
}

// The first byte of a 4-byte value whose other bytes are reserved.
Result<uint8_t> leadingByte(std::span<const uint8_t> value) {
  if (value.size() != 4) return Fail(ErrMalformedAttribute());
  return value[0];
}

// The family, port and address bytes of an address attribute, not XORed.
struct RawAddress {
  uint8_t family = 0;
  uint16_t port = 0;
  std::array<uint8_t, 16> ip{};
};

Result<RawAddress> decodeRawAddress(std::span<const uint8_t> value) {
  // The first byte is reserved and ignored (RFC 8489 section 14.1).
  if (value.size() < kAddressHeaderSize) return Fail(ErrMalformedAttribute());
  RawAddress out;
  out.family = value[1];
  out.port = ReadU16(value, 2);
  const size_t want = out.family == kFamilyIPv4 ? 4 : out.family == kFamilyIPv6 ? 16 : 0;
  if (want == 0 || value.size() != kAddressHeaderSize + want) return Fail(ErrMalformedAttribute());
  std::copy_n(value.begin() + kAddressHeaderSize, want, out.ip.begin());
  return out;
}

UDPAddr toUDPAddr(const RawAddress& raw) {
  if (raw.family == kFamilyIPv4) {
    return UDPAddr{IPAddr::V4(std::span<const uint8_t, 4>(raw.ip.data(), 4)), raw.port};
  }
  return UDPAddr{IPAddr::V6(std::span<const uint8_t, 16>(raw.ip)), raw.port};
}

}  // namespace

Result<std::span<const uint8_t>> Require(const Message& m, uint16_t type) {
  const auto a = m.Find(type);
  if (!a) return Fail(ErrAttributeMissing());
  return a->value;
}

Result<UDPAddr> DecodeAddress(std::span<const uint8_t> value) {
  auto raw = decodeRawAddress(value);
  if (!raw) return Fail(raw.error());
  return toUDPAddr(*raw);
}

Result<UDPAddr> DecodeXorAddress(std::span<const uint8_t> value, const TransactionID& id) {
  auto raw = decodeRawAddress(value);
  if (!raw) return Fail(raw.error());
  // The key: the magic cookie followed by the transaction ID.
  std::array<uint8_t, 16> key{};
  WriteU32(key, 0, kMagicCookie);
  std::copy(id.begin(), id.end(), key.begin() + 4);
  raw->port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  for (size_t i = 0; i < raw->ip.size(); ++i) raw->ip[i] ^= key[i];
  return toUDPAddr(*raw);
}

Result<UDPAddr> GetXorAddress(const Message& m, uint16_t type) {
  return Get(m, type, [&m](std::span<const uint8_t> value) { return DecodeXorAddress(value, m.ID()); });
}

Result<ErrorCode> DecodeErrorCode(std::span<const uint8_t> value) {
  // 21 reserved bits, 3 class bits, 8 number bits, then the reason phrase.
  if (value.size() < 4 || value.size() - 4 > kMaxTextBytes) return Fail(ErrMalformedAttribute());
  const int cls = value[2] & 0x07;
  const int number = value[3];
  if (cls < 3 || cls > 6 || number > 99) return Fail(ErrMalformedAttribute());
  const auto reason = value.subspan(4);
  return ErrorCode{cls * 100 + number,
                   std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size())};
}

Result<std::string_view> DecodeText(std::span<const uint8_t> value, size_t maxBytes) {
  if (value.size() > maxBytes) return Fail(ErrMalformedAttribute());
  return std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
}

Result<uint32_t> DecodeLifetime(std::span<const uint8_t> value) { return fourBytes(value); }

Result<uint8_t> DecodeRequestedTransport(std::span<const uint8_t> value) { return leadingByte(value); }

Result<uint8_t> DecodeAddressFamily(std::span<const uint8_t> value) { return leadingByte(value); }

Result<uint16_t> DecodeChannelNumber(std::span<const uint8_t> value) {
  auto v = fourBytes(value);
  if (!v) return Fail(v.error());
  return static_cast<uint16_t>(*v >> 16);
}

Result<bool> DecodeEvenPort(std::span<const uint8_t> value) {
  if (value.size() != 1) return Fail(ErrMalformedAttribute());
  return (value[0] & 0x80) != 0;
}

Result<std::vector<uint16_t>> DecodeUnknownAttributes(std::span<const uint8_t> value) {
  if (value.size() % 2 != 0) return Fail(ErrMalformedAttribute());
  std::vector<uint16_t> out;
  out.reserve(value.size() / 2);
  for (size_t i = 0; i < value.size(); i += 2) out.push_back(ReadU16(value, i));
  return out;
}

}  // namespace orbelune::platform::stun
