#include "platform/stun/message.h"

#include <algorithm>

#include "platform/random.h"
#include "platform/stun/integrity.h"

namespace orbelune::platform::stun {

const Error& ErrNotStun() {
  static const Error& e = Error::Fixed("stun: not a STUN message");
  return e;
}
const Error& ErrMalformedAttribute() {
  static const Error& e = Error::Fixed("stun: malformed attribute");
  return e;
}
const Error& ErrAttributeAfterIntegrity() {
  static const Error& e = Error::Fixed("stun: attribute after MESSAGE-INTEGRITY");
  return e;
}
const Error& ErrAttributeAfterFingerprint() {
  static const Error& e = Error::Fixed("stun: attribute after FINGERPRINT");
  return e;
}
const Error& ErrFingerprintMismatch() {
  static const Error& e = Error::Fixed("stun: FINGERPRINT mismatch");
  return e;
}
const Error& ErrAttributeMissing() {
  static const Error& e = Error::Fixed("stun: attribute missing");
  return e;
}

Result<TransactionID> NewTransactionID() {
  TransactionID id;
  if (auto st = RandomBytes(id); !st) return Fail(st.error());
  return id;
}

uint16_t MessageType::Encode() const {
  const auto m = static_cast<uint16_t>(method);
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

MessageType MessageType::Decode(uint16_t raw) {
  const auto m = static_cast<uint16_t>((raw & 0x000F) | ((raw >> 1) & 0x0070) | ((raw >> 2) & 0x0F80));
  const auto c = static_cast<uint8_t>(((raw >> 4) & 1) | ((raw >> 7) & 2));
  return MessageType{static_cast<Method>(m), static_cast<Class>(c)};
}

bool IsMessage(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) return false;
  if ((data[0] & 0xC0) != 0) return false;
  if (ReadU32(data, 4) != kMagicCookie) return false;
  const size_t length = ReadU16(data, 2);
  return length % 4 == 0 && kHeaderSize + length == data.size();
}

AttributeIterator::AttributeIterator(std::span<const uint8_t> message, size_t offset)
    : message_(message), offset_(offset) {
  load();
}

AttributeIterator& AttributeIterator::operator++() {
  offset_ += kAttributeHeaderSize + Padded(current_.value.size());
  load();
  return *this;
}

// Decode checked the layout, so a header that does not fit means the end.
void AttributeIterator::load() {
  if (offset_ + kAttributeHeaderSize > message_.size()) {
    offset_ = message_.size();
    current_ = Attribute{};
    return;
  }
  current_.type = ReadU16(message_, offset_);
  current_.value = message_.subspan(offset_ + kAttributeHeaderSize, ReadU16(message_, offset_ + 2));
  current_.offset = offset_;
}

std::optional<Attribute> Message::Find(uint16_t type) const {
  for (const Attribute& a : *this) {
    if (a.type == type) return a;
  }
  return std::nullopt;
}

namespace {

// Where the attribute may stand relative to the integrity attributes and
// FINGERPRINT, and whether its size is the one its type demands.
enum class Seen { kNone, kIntegrity, kIntegritySHA256, kFingerprint };

std::optional<Error> checkPlacement(Seen seen, uint16_t type) {
  switch (seen) {
    case Seen::kNone:
      return std::nullopt;
    case Seen::kIntegrity:
      // RFC 8489 section 14.5: only MESSAGE-INTEGRITY-SHA256 and FINGERPRINT follow.
      if (type == kAttrMessageIntegritySHA256 || type == kAttrFingerprint) return std::nullopt;
      return ErrAttributeAfterIntegrity();
    case Seen::kIntegritySHA256:
      // Section 14.6: only FINGERPRINT follows.
      if (type == kAttrFingerprint) return std::nullopt;
      return ErrAttributeAfterIntegrity();
    case Seen::kFingerprint:
      // Section 14.7: FINGERPRINT is the last attribute.
      return ErrAttributeAfterFingerprint();
  }
  return std::nullopt;
}

bool validSize(uint16_t type, size_t length) {
  switch (type) {
    case kAttrMessageIntegrity:
      return length == kMessageIntegritySize;
    case kAttrMessageIntegritySHA256:
      // Section 14.6: at least 16 bytes, a multiple of 4, at most 32.
      return length >= 16 && length <= 32 && length % 4 == 0;
    case kAttrFingerprint:
      return length == kFingerprintSize;
    default:
      return true;
  }
}

}  // namespace

Result<Message> Message::Decode(std::span<const uint8_t> data) {
  // Header rules.
  if (!IsMessage(data)) return Fail(ErrNotStun());
  Message m;
  m.raw_ = data;
  m.type_ = MessageType::Decode(ReadU16(data, 0));
  std::copy_n(data.begin() + 8, m.id_.size(), m.id_.begin());

  Seen seen = Seen::kNone;
  size_t at = kHeaderSize;
  while (at < data.size()) {
    // The attribute header fits (the length is a multiple of 4, so it does
    // whenever any byte is left, but say so rather than rely on it).
    if (data.size() - at < kAttributeHeaderSize) return Fail(ErrMalformedAttribute());
    const uint16_t type = ReadU16(data, at);
    const size_t length = ReadU16(data, at + 2);
    // The value and its padding fit.
    if (Padded(length) > data.size() - at - kAttributeHeaderSize) return Fail(ErrMalformedAttribute());
    // It may stand here.
    if (auto err = checkPlacement(seen, type)) return Fail(*err);
    // Its size is the one its type demands.
    if (!validSize(type, length)) return Fail(ErrMalformedAttribute());

    if (type == kAttrMessageIntegrity) {
      seen = Seen::kIntegrity;
      m.integrityAt_ = at;
    } else if (type == kAttrMessageIntegritySHA256) {
      seen = Seen::kIntegritySHA256;
    } else if (type == kAttrFingerprint) {
      seen = Seen::kFingerprint;
      m.fingerprintAt_ = at;
    }
    at += kAttributeHeaderSize + Padded(length);
  }

  // The FINGERPRINT covers everything before it; the length field already
  // includes it because it is the last attribute (section 14.7).
  if (m.fingerprintAt_) {
    const uint32_t want = ReadU32(data, *m.fingerprintAt_ + kAttributeHeaderSize);
    if (ComputeFingerprint(data.first(*m.fingerprintAt_)) != want) return Fail(ErrFingerprintMismatch());
  }
  return m;
}

}  // namespace orbelune::platform::stun
