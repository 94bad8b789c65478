// Server NONCEs (RFC 8489 section 9.2): unguessable, bound to the client's
// address, with an expiry, and stateless: a nonce carries its expiry and a
// MAC under a per-server random secret, so unauthenticated traffic costs no
// memory.
#pragma once

#include <array>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::platform::turn {

// 16 hex digits of expiry (monotonic milliseconds) and 24 of MAC: quoted-
// string characters well under the 128 allowed (section 14.10).
inline constexpr size_t kNonceSize = 40;
using Nonce = std::array<char, kNonceSize>;

class NonceSource {
 public:
  // A fresh secret from the random source; fails only when it is missing.
  static Result<NonceSource> New(MonoClock::duration lifetime);

  Nonce Issue(const UDPAddr& client, MonoTime now) const;
  // True when the nonce was issued by this source for this client and has
  // not expired. Compares in constant time.
  bool IsValid(std::string_view nonce, const UDPAddr& client, MonoTime now) const;

 private:
  NonceSource() = default;
  std::array<uint8_t, 12> mac(uint64_t expiry, const UDPAddr& client) const;

  std::array<uint8_t, 32> secret_{};
  MonoClock::duration lifetime_{};
};

}  // namespace orbelune::platform::turn
