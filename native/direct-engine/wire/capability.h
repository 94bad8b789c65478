// The 256-bit capability a peer publishes in its descriptor and expects in
// every probe addressed to it. Its text form is unpadded base64url (RFC 4648
// section 5), always 43 characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "wire/probe.h"

namespace orbelune::wire {

using CapabilityBytes = std::array<uint8_t, kCapabilitySize>;

inline constexpr size_t kCapabilityTextSize = 43;

// A fresh capability in text form, or the random source's error unchanged.
platform::Result<std::string> NewCapability();

// The 32 bytes of a capability text. Strict, so that every accepted text is
// the canonical encoding of its bytes. Errors: ErrCapabilityLength when the
// text is not 43 characters, else ErrInvalidCapability.
platform::Result<CapabilityBytes> decodeCapability(std::string_view text);
// The same; the engine keeps its own copy of both capabilities this way.
inline platform::Result<CapabilityBytes> capabilityBytes(std::string_view text) { return decodeCapability(text); }

const platform::Error& ErrCapabilityLength();   // "native-direct: capability encoding has wrong length"
const platform::Error& ErrInvalidCapability();  // "native-direct: invalid capability"

}  // namespace orbelune::wire
