// The loopback server's credentials: generated ones, and the form every
// accepted one has.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace orbelune::adapter {

// Random bytes of a generated username and password: 32 and 64 characters
// once encoded.
inline constexpr size_t kUsernameBytes = 24;
inline constexpr size_t kPasswordBytes = 48;
inline constexpr size_t kMinCredentialLength = 16;
inline constexpr size_t kMaxCredentialLength = 128;

// n bytes of the cryptographic random source in unpadded base64url
// (RFC 4648 section 5). Fails only with the random source's error.
platform::Result<std::string> randomCredential(size_t n);

// 16 to 128 characters, each an ASCII letter or digit, "-" or "_": the
// alphabet of randomCredential, which needs no SASLprep (RFC 8489 section
// 9.2.2) and no escaping anywhere it is passed on.
bool validCredential(std::string_view text);

}  // namespace orbelune::adapter
