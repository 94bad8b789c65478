// The 68-byte UDP probe two engines exchange to test candidate pairs.
//
// Layout (big-endian integers):
//   0  4  magic "OBDP"
//   4  1  format version, 1
//   5  1  kind (1 request, 2 reply)
//   6  1  local index (prober's endpoint position, 0-15)
//   7  1  remote index (responder's endpoint position, 0-15)
//   8  8  generation, unsigned
//  16  8  expiry, Unix milliseconds, two's complement
//  24 12  nonce
//  36 32  capability, raw
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace orbelune::wire {

inline constexpr size_t kProbeSize = 68;
inline constexpr size_t kProbeNonceSize = 12;
inline constexpr size_t kCapabilitySize = 32;
inline constexpr uint8_t kProbeRequest = 1;
inline constexpr uint8_t kProbeReply = 2;

struct Probe {
  uint8_t Kind = 0;
  uint8_t LocalIndex = 0;
  uint8_t RemoteIndex = 0;
  uint64_t Generation = 0;
  int64_t ExpiresAt = 0;  // Unix milliseconds
  std::array<uint8_t, kProbeNonceSize> Nonce{};
  std::array<uint8_t, kCapabilitySize> Capability{};

  bool operator==(const Probe& other) const = default;

  // The 68 wire bytes. Errors: ErrInvalidProbeKind, then
  // ErrInvalidProbeGenerationOrExpiry (generation 0, an index of 16 or more,
  // or an expiry not later than nowMillis). The nonce, the capability and the
  // 120-second horizon are the receiver's to check.
  platform::Result<std::array<uint8_t, kProbeSize>> MarshalBinary(int64_t nowMillis) const;
};

// A probe with kind, generation, expiry and capability set, a fresh random
// nonce and both indices 0. Errors: ErrCapabilitySize for a capability that
// is not 32 bytes, or the random source's error unchanged.
platform::Result<Probe> newProbe(uint8_t kind, uint64_t generation, int64_t expiresAtMillis,
                                 std::span<const uint8_t> capability);

// Decodes and checks one received datagram; the first failed check wins:
// ErrOversizedProbe, ErrMalformedProbe, ErrInvalidProbeKind,
// ErrStaleOrOverlongProbe, ErrEmptyCapability, ErrEmptyNonce. It does not
// match the probe against any session.
platform::Result<Probe> DecodeProbe(std::span<const uint8_t> datagram, int64_t nowMillis);

const platform::Error& ErrCapabilitySize();                  // "native-direct: capability must be 256 bits"
const platform::Error& ErrInvalidProbeKind();                // "native-direct: invalid probe kind"
const platform::Error& ErrInvalidProbeGenerationOrExpiry();  // "...: invalid probe generation or expiry"
const platform::Error& ErrOversizedProbe();                  // "native-direct: oversized probe"
const platform::Error& ErrMalformedProbe();                  // "native-direct: malformed probe"
const platform::Error& ErrStaleOrOverlongProbe();            // "native-direct: stale or overlong probe"
const platform::Error& ErrEmptyCapability();                 // "native-direct: empty capability"
const platform::Error& ErrEmptyNonce();                      // "native-direct: empty nonce"

}  // namespace orbelune::wire
