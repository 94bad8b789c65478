#include "platform/random.h"

#include <sodium.h>

namespace orbelune::platform {

const Error& ErrRandomUnavailable() {
  static const Error& e = Error::Fixed("random source unavailable");
  return e;
}

Status RandomBytes(std::span<uint8_t> buf) {
  // sodium_init must succeed once before randombytes_buf may be used; a
  // function-local static runs it exactly once even when threads race here.
  // It returns 1 when libsodium was already initialised elsewhere.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Fail(ErrRandomUnavailable());
  if (!buf.empty()) randombytes_buf(buf.data(), buf.size());
  return Ok();
}

}  // namespace orbelune::platform
