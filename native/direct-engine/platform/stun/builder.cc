#include "platform/stun/builder.h"

#include <algorithm>
#include <cstring>

#include "platform/stun/attributes.h"
#include "platform/stun/integrity.h"

namespace orbelune::platform::stun {

const Error& ErrMessageTooLarge() {
  static const Error& e = Error::Fixed("stun: message does not fit");
  return e;
}
const Error& ErrInvalidAddress() {
  static const Error& e = Error::Fixed("stun: invalid address");
  return e;
}

std::array<uint8_t, kHeaderSize> EncodeBindingRequest(const TransactionID& id) {
  std::array<uint8_t, kHeaderSize> out{};
  Builder(out, MessageType{Method::kBinding, Class::kRequest}, id);
  return out;
}

Builder::Builder(std::span<uint8_t> buf, MessageType type, const TransactionID& id) : buf_(buf) {
  if (buf_.size() < kHeaderSize) {
    fail(ErrMessageTooLarge());
    return;
  }
  WriteU16(buf_, 0, type.Encode());
  WriteU16(buf_, 2, 0);
  WriteU32(buf_, 4, kMagicCookie);
  std::copy(id.begin(), id.end(), buf_.begin() + 8);
  size_ = kHeaderSize;
}

void Builder::fail(const Error& err) {
  if (err_ == nullptr) err_ = &err;
}

std::span<uint8_t> Builder::append(uint16_t type, size_t n) {
  if (err_ != nullptr) return {};
  if (fingerprint_) {
    fail(ErrAttributeAfterFingerprint());
    return {};
  }
  if (integrity_ && type != kAttrFingerprint && type != kAttrMessageIntegritySHA256) {
    fail(ErrAttributeAfterIntegrity());
    return {};
  }
  const size_t total = kAttributeHeaderSize + Padded(n);
  if (n > 0xFFFF || size_ + total > std::min(buf_.size(), kMaxMessageSize)) {
    fail(ErrMessageTooLarge());
    return {};
  }
  WriteU16(buf_, size_, type);
  WriteU16(buf_, size_ + 2, static_cast<uint16_t>(n));
  const size_t valueAt = size_ + kAttributeHeaderSize;
  std::fill(buf_.begin() + valueAt + n, buf_.begin() + valueAt + Padded(n), 0);
  size_ += total;
  WriteU16(buf_, 2, static_cast<uint16_t>(size_ - kHeaderSize));
  if (type == kAttrMessageIntegrity || type == kAttrMessageIntegritySHA256) integrity_ = true;
  if (type == kAttrFingerprint) fingerprint_ = true;
  return buf_.subspan(valueAt, n);
}

std::span<uint8_t> Builder::AddReserved(uint16_t type, size_t n) { return append(type, n); }

void Builder::Add(uint16_t type, std::span<const uint8_t> value) {
  auto out = append(type, value.size());
  if (!value.empty() && !out.empty()) std::memmove(out.data(), value.data(), value.size());
}

void Builder::AddText(uint16_t type, std::string_view text) {
  Add(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Builder::AddUint32(uint16_t type, uint32_t value) {
  auto out = append(type, 4);
  if (!out.empty()) WriteU32(out, 0, value);
}

namespace {

// The family, port and address bytes of an address attribute; an
// IPv4-mapped IPv6 address is written as the IPv4 address it carries.
size_t writeAddress(std::span<uint8_t> out, const IPAddr& ip, uint16_t port) {
  const IPAddr a = ip.Unmap();
  const auto bytes = a.Bytes();
  out[0] = 0;
  out[1] = a.Is4() ? kFamilyIPv4 : kFamilyIPv6;
  WriteU16(out, 2, port);
  std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
  return 4 + bytes.size();
}

size_t addressSize(const IPAddr& ip) { return ip.Unmap().Is4() ? 8 : 20; }

}  // namespace

void Builder::AddAddress(uint16_t type, const UDPAddr& addr) {
  if (!addr.ip.IsValid()) return fail(ErrInvalidAddress());
  auto out = append(type, addressSize(addr.ip));
  if (!out.empty()) writeAddress(out, addr.ip, addr.port);
}

void Builder::AddXorAddress(uint16_t type, const UDPAddr& addr) {
  if (!addr.ip.IsValid()) return fail(ErrInvalidAddress());
  auto out = append(type, addressSize(addr.ip));
  if (out.empty()) return;
  const size_t n = writeAddress(out, addr.ip, addr.port);
  // RFC 8489 section 14.2: XOR with the cookie, then the transaction ID.
  WriteU16(out, 2, static_cast<uint16_t>(ReadU16(out, 2) ^ (kMagicCookie >> 16)));
  for (size_t i = 4; i < n; ++i) out[i] ^= buf_[4 + (i - 4)];
}

void Builder::AddErrorCode(int code, std::string_view reason) {
  if (code < 300 || code > 699) return fail(ErrMalformedAttribute());
  reason = reason.substr(0, kMaxTextBytes);
  auto out = append(kAttrErrorCode, 4 + reason.size());
  if (out.empty()) return;
  out[0] = 0;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(code / 100);
  out[3] = static_cast<uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), out.begin() + 4);
}

void Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  auto out = append(kAttrUnknownAttributes, types.size() * 2);
  if (out.empty()) return;
  for (size_t i = 0; i < types.size(); ++i) WriteU16(out, i * 2, types[i]);
}

void Builder::AddRequestedTransport(uint8_t protocol) {
  AddUint32(kAttrRequestedTransport, uint32_t{protocol} << 24);
}

void Builder::AddAddressFamily(uint16_t type, uint8_t family) { AddUint32(type, uint32_t{family} << 24); }

void Builder::AddChannelNumber(uint16_t channel) { AddUint32(kAttrChannelNumber, uint32_t{channel} << 16); }

void Builder::AddIntegrity(std::span<const uint8_t> key) {
  const size_t at = size_;
  auto out = append(kAttrMessageIntegrity, kMessageIntegritySize);
  if (out.empty()) return;
  const IntegrityValue mac = ComputeIntegrity(buf_.first(at), at, key);
  std::copy(mac.begin(), mac.end(), out.begin());
}

void Builder::AddFingerprint() {
  const size_t at = size_;
  auto out = append(kAttrFingerprint, kFingerprintSize);
  if (out.empty()) return;
  // The length field already counts the FINGERPRINT attribute.
  WriteU32(out, 0, ComputeFingerprint(buf_.first(at)));
}

Result<std::span<const uint8_t>> Builder::Finish() const {
  if (err_ != nullptr) return Fail(*err_);
  return std::span<const uint8_t>(buf_.first(size_));
}

}  // namespace orbelune::platform::stun
