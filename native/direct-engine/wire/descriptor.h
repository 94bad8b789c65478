// The signalling record one engine sends to the other through the host: who
// talks to whom in which attempt and generation, until when the offer holds,
// the capability the sender expects in probes, and the sender's endpoints.
//
// Descriptors are plain values; every operation here is a pure function and
// safe on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "wire/endpoint.h"

namespace orbelune::wire {

inline constexpr int64_t kDescriptorVersion = 1;
inline constexpr std::string_view kSignalType = "native-direct-signal";
inline constexpr std::string_view kStateDescriptor = "descriptor";
inline constexpr std::string_view kStateProbeSelected = "probe-selected";
inline constexpr std::string_view kStateRetire = "retire";
// Bound of a descriptor's JSON text, on encoding and decoding.
inline constexpr size_t kMaxDescriptorBytes = 16384;
inline constexpr size_t kMaxIdentifierBytes = 128;

struct Descriptor {
  int64_t Version = 0;            // "v"
  std::string Type;               // "type"
  std::string State;              // "state"
  std::string From;               // "from"
  std::string To;                 // "to"
  std::string FromIncarnationID;  // "fromIncarnationId"
  std::string ToIncarnationID;    // "toIncarnationId"
  std::string AttemptToken;       // "attemptToken"
  uint64_t Generation = 0;        // "generation"
  int64_t ExpiresAt = 0;          // "expiresAt", Unix milliseconds
  std::string EventID;            // "eventId"
  std::string Capability;         // "capability", 43 characters of base64url
  std::vector<Endpoint> Endpoints;  // "endpoints", left out when empty

  bool operator==(const Descriptor& other) const = default;

  // The first violated rule, in this order: version, type (only when
  // requireType), state, generation, expiry (not later than nowMillis, then
  // more than 120 s ahead), the six identity fields, the capability
  // (decodeCapability's error), then the endpoints the state calls for
  // (validateEndpoints' error).
  platform::Status validate(int64_t nowMillis, bool requireType) const;
};

// 1 to 128 bytes, each printable ASCII without the space (0x21 to 0x7E).
bool validIdentifier(std::string_view text);

// Validates (type not checked: the sending side does not set it) and encodes
// as compact JSON with the members in field order. Errors: validate()'s, the
// encoder's, or ErrDescriptorSize() above 16384 bytes.
platform::Result<std::string> MarshalDescriptor(int64_t nowMillis, const Descriptor& d);
// The encoding step of MarshalDescriptor, without validation.
platform::Result<std::string> marshalBounded(const Descriptor& d);

// Strict decoding and validation. Errors, first failure wins:
// ErrDescriptorSize() for an empty input or one above 16384 bytes, the
// strict object reader's errors (unknown and duplicate members before any
// value is looked at), missing and invalid fields in the order "v", "type",
// "state", "from", "to", "fromIncarnationId", "toIncarnationId",
// "attemptToken", "eventId", "capability", "generation", "expiresAt",
// ErrRetireMustOmitEndpoints() when a "retire" carries the "endpoints" member
// at all, then "endpoints", then validate()'s.
platform::Result<Descriptor> decodeDescriptor(std::string_view json, int64_t nowMillis, bool requireType);
// A descriptor received from the peer: its type must be "native-direct-signal".
inline platform::Result<Descriptor> DecodeSignal(std::string_view json, int64_t nowMillis) {
  return decodeDescriptor(json, nowMillis, true);
}

const platform::Error& ErrUnsupportedVersion();       // "native-direct: unsupported protocol version"
const platform::Error& ErrUnexpectedSignalType();     // "native-direct: unexpected signal type"
const platform::Error& ErrUnsupportedSignalState();   // "native-direct: unsupported signal state"
const platform::Error& ErrGenerationNotPositive();    // "native-direct: generation must be positive"
const platform::Error& ErrDescriptorExpired();        // "native-direct: descriptor expired"
const platform::Error& ErrDescriptorExpiryTooFar();   // "...: descriptor expiry exceeds 120 seconds"
const platform::Error& ErrInvalidIdentity();          // "native-direct: signal identity field is invalid"
const platform::Error& ErrRetireCarriesEndpoints();   // "...: retire signal must not carry endpoints"
const platform::Error& ErrProbeSelectedEndpoints();   // "...: probe-selected signal needs local and remote endpoints"
const platform::Error& ErrDescriptorSize();           // "native-direct: descriptor exceeds 16 KiB"
const platform::Error& ErrRetireMustOmitEndpoints();  // "native-direct: retire signal must omit endpoints"

}  // namespace orbelune::wire
