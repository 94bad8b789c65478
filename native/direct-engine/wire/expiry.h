// Expiry rules shared by descriptors and probes. Times are Unix milliseconds;
// "expired" means not later than the current millisecond.
#pragma once

#include <cstdint>

namespace orbelune::wire {

// No descriptor or probe may be valid for more than this long ahead.
inline constexpr int64_t kMaxExpiryAheadMillis = 120'000;

inline bool isExpired(int64_t expiresAtMillis, int64_t nowMillis) { return expiresAtMillis <= nowMillis; }

// True when expiresAtMillis lies more than 120 seconds after nowMillis. The
// difference is taken without overflow for any pair of 64-bit times.
inline bool isBeyondExpiryHorizon(int64_t expiresAtMillis, int64_t nowMillis) {
  if (expiresAtMillis <= nowMillis) return false;
  const uint64_t ahead = static_cast<uint64_t>(expiresAtMillis) - static_cast<uint64_t>(nowMillis);
  return ahead > static_cast<uint64_t>(kMaxExpiryAheadMillis);
}

}  // namespace orbelune::wire
