// Comparison of secrets in time that does not depend on their contents.
#pragma once

#include <cstdint>
#include <span>

namespace orbelune::platform {

// True when a and b hold the same bytes. Lengths are not secret: a length
// mismatch returns false at once.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace orbelune::platform
