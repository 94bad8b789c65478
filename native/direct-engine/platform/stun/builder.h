// Encoding of STUN messages into a caller-supplied buffer: no allocation,
// so the relay path can build Data indications per datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/stun/message.h"

namespace orbelune::platform::stun {

// The buffer cannot hold the message ("stun: message does not fit").
const Error& ErrMessageTooLarge();
// An address attribute was given an invalid address.
const Error& ErrInvalidAddress();

// The 20-byte Binding request with no attributes.
std::array<uint8_t, kHeaderSize> EncodeBindingRequest(const TransactionID& id);

// Appends attributes in order and keeps the header's length field current.
// The first failure sticks: later calls do nothing and Finish reports it.
// Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) or after
// FINGERPRINT fail with the decoder's placement errors, so a builder never
// produces a message that Message::Decode refuses for its layout.
class Builder {
 public:
  Builder(std::span<uint8_t> buf, MessageType type, const TransactionID& id);

  void Add(uint16_t type, std::span<const uint8_t> value);
  void AddText(uint16_t type, std::string_view text);
  void AddUint32(uint16_t type, uint32_t value);           // LIFETIME
  void AddAddress(uint16_t type, const UDPAddr& addr);     // MAPPED-ADDRESS
  void AddXorAddress(uint16_t type, const UDPAddr& addr);  // XOR-*-ADDRESS
  // code 300-699 (else ErrMalformedAttribute()); the reason is cut at the
  // longest phrase allowed.
  void AddErrorCode(int code, std::string_view reason);
  void AddUnknownAttributes(std::span<const uint16_t> types);
  void AddRequestedTransport(uint8_t protocol);
  void AddAddressFamily(uint16_t type, uint8_t family);  // REQUESTED-/ADDITIONAL-ADDRESS-FAMILY
  void AddChannelNumber(uint16_t channel);
  // Appends an attribute of n value bytes without writing the value, and
  // returns where it lies (empty after a failure). The bytes may already be
  // there: a relay reads the payload into place and builds around it.
  std::span<uint8_t> AddReserved(uint16_t type, size_t n);
  // MESSAGE-INTEGRITY over everything so far (RFC 8489 section 14.5).
  void AddIntegrity(std::span<const uint8_t> key);
  // FINGERPRINT over everything so far (section 14.7); always the last.
  void AddFingerprint();

  size_t Size() const { return size_; }
  // The encoded message, or the first failure.
  Result<std::span<const uint8_t>> Finish() const;

 private:
  // Room for an attribute of n value bytes after the placement checks; the
  // header is written and the padding zeroed. Empty on failure.
  std::span<uint8_t> append(uint16_t type, size_t n);
  void fail(const Error& err);

  std::span<uint8_t> buf_;
  size_t size_ = 0;
  const Error* err_ = nullptr;  // the first failure, a fixed error
  bool integrity_ = false;      // MESSAGE-INTEGRITY(-SHA256) appended
  bool fingerprint_ = false;    // FINGERPRINT appended
};

}  // namespace orbelune::platform::stun
