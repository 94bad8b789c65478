// Base64 with the URL-safe alphabet of RFC 4648 section 5, without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace orbelune::platform {

// The text is not canonical unpadded base64url ("invalid base64url text").
const Error& ErrInvalidBase64URL();

std::string Base64URLEncode(std::span<const uint8_t> data);

// Strict decoding: only the 64 alphabet characters, no padding, no white
// space, no trailing bytes, no impossible length and no nonzero unused bits
// in the last character, so every accepted text is the canonical encoding of
// its bytes. Fails with ErrInvalidBase64URL().
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text);

}  // namespace orbelune::platform
