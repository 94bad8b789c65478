// STUN messages (RFC 8489, wire-compatible with RFC 5389): the header, the
// message types used here (Binding and the TURN methods of RFC 8656), and a
// decoded message that is a view into the caller's buffer.
//
// Decoding never allocates and never reads outside the given bytes: every
// field is read with explicit big-endian readers at checked offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "platform/error.h"

namespace orbelune::platform::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kAttributeHeaderSize = 4;
// The length field counts at most 0xFFFF bytes, and always a multiple of 4.
inline constexpr size_t kMaxMessageSize = kHeaderSize + 0xFFFC;

using TransactionID = std::array<uint8_t, 12>;

// A fresh transaction ID from the cryptographic random source (RFC 8489
// section 6: uniformly and randomly chosen). Fails only when the random
// source is unavailable.
Result<TransactionID> NewTransactionID();

// Methods carry 12 bits; values other than these are kept as they are.
enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
};

struct MessageType {
  Method method = Method::kBinding;
  Class cls = Class::kRequest;

  // The 14-bit wire form: class bits C1 C0 interleaved with the method bits
  // M11..M0 (RFC 8489 section 5).
  uint16_t Encode() const;
  // The two leading bits of raw are ignored.
  static MessageType Decode(uint16_t raw);

  bool operator==(const MessageType& other) const = default;
};

// Attribute types (RFC 8489 section 18.3, RFC 8656 section 18).
// Comprehension-required: 0x0000-0x7FFF.
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrChannelNumber = 0x000C;
inline constexpr uint16_t kAttrLifetime = 0x000D;
inline constexpr uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr uint16_t kAttrData = 0x0013;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t kAttrRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kAttrEvenPort = 0x0018;
inline constexpr uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr uint16_t kAttrDontFragment = 0x001A;
inline constexpr uint16_t kAttrMessageIntegritySHA256 = 0x001C;
inline constexpr uint16_t kAttrPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kAttrUserhash = 0x001E;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrReservationToken = 0x0022;
// Comprehension-optional: 0x8000-0xFFFF.
inline constexpr uint16_t kAttrAdditionalAddressFamily = 0x8000;
inline constexpr uint16_t kAttrAddressErrorCode = 0x8001;
inline constexpr uint16_t kAttrPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

inline constexpr size_t kMessageIntegritySize = 20;  // HMAC-SHA1
inline constexpr size_t kFingerprintSize = 4;        // CRC-32

inline bool IsComprehensionRequired(uint16_t type) { return type < 0x8000; }

// Fixed decoding errors.
const Error& ErrNotStun();                 // header rules (see IsMessage) fail
const Error& ErrMalformedAttribute();      // a TLV runs past the end or has a bad size
const Error& ErrAttributeAfterIntegrity(); // only FINGERPRINT (or -SHA256) may follow
const Error& ErrAttributeAfterFingerprint();
const Error& ErrFingerprintMismatch();
const Error& ErrAttributeMissing();        // typed getters: the attribute is absent

// The cheap classifier run before decoding: at least a header, the two
// leading bits zero, the magic cookie, a length that is a multiple of 4 and
// that accounts for exactly the rest of the datagram (RFC 8489 section 6).
bool IsMessage(std::span<const uint8_t> data);

inline uint16_t ReadU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void WriteU16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void WriteU32(std::span<uint8_t> b, size_t at, uint32_t v) {
  WriteU16(b, at, static_cast<uint16_t>(v >> 16));
  WriteU16(b, at + 2, static_cast<uint16_t>(v));
}
inline constexpr size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

struct Attribute {
  uint16_t type = 0;
  std::span<const uint8_t> value;
  size_t offset = 0;  // of the attribute header within the message
};

// Walks the attribute TLVs of a decoded message in wire order.
class AttributeIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Attribute;
  using difference_type = std::ptrdiff_t;
  using pointer = const Attribute*;
  using reference = const Attribute&;

  AttributeIterator() = default;
  AttributeIterator(std::span<const uint8_t> message, size_t offset);
  const Attribute& operator*() const { return current_; }
  const Attribute* operator->() const { return &current_; }
  AttributeIterator& operator++();
  AttributeIterator operator++(int) {
    AttributeIterator copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const AttributeIterator& other) const { return offset_ == other.offset_; }

 private:
  void load();
  std::span<const uint8_t> message_;
  size_t offset_ = 0;
  Attribute current_;
};

// A decoded message: a view into the bytes it was decoded from, which must
// outlive it. The attribute layout was checked by Decode, so reading it
// again is safe.
class Message {
 public:
  // Refuses, with the fixed errors above: anything IsMessage refuses; an
  // attribute header or value (with its padding) running past the end; a
  // MESSAGE-INTEGRITY that is not 20 bytes, a MESSAGE-INTEGRITY-SHA256 that
  // is not 16-32 bytes in steps of 4, a FINGERPRINT that is not 4 bytes;
  // an attribute after MESSAGE-INTEGRITY other than MESSAGE-INTEGRITY-SHA256
  // or FINGERPRINT (RFC 8489 section 14.5), anything after
  // MESSAGE-INTEGRITY-SHA256 but FINGERPRINT (section 14.6), anything after
  // FINGERPRINT (section 14.7); a FINGERPRINT whose value is wrong.
  // Padding bytes are not looked at (section 14: receivers ignore them).
  static Result<Message> Decode(std::span<const uint8_t> data);

  MessageType Type() const { return type_; }
  const TransactionID& ID() const { return id_; }
  std::span<const uint8_t> Raw() const { return raw_; }

  AttributeIterator begin() const { return AttributeIterator(raw_, kHeaderSize); }
  AttributeIterator end() const { return AttributeIterator(raw_, raw_.size()); }

  // The first attribute of that type (RFC 8489 section 14: only the first
  // occurrence counts).
  std::optional<Attribute> Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type).has_value(); }

  // Offsets of the integrity and fingerprint attribute headers.
  std::optional<size_t> IntegrityOffset() const { return integrityAt_; }
  std::optional<size_t> FingerprintOffset() const { return fingerprintAt_; }

 private:
  std::span<const uint8_t> raw_;
  MessageType type_;
  TransactionID id_{};
  std::optional<size_t> integrityAt_;
  std::optional<size_t> fingerprintAt_;
};

}  // namespace orbelune::platform::stun
