// The cryptographically secure random source (libsodium's randombytes).
#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"

namespace orbelune::platform {

// The random source could not be initialised ("random source unavailable").
const Error& ErrRandomUnavailable();

// Fills buf with random bytes. Fails only with ErrRandomUnavailable().
Status RandomBytes(std::span<uint8_t> buf);

}  // namespace orbelune::platform
