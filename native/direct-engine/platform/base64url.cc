#include "platform/base64url.h"

#include <sodium.h>

namespace orbelune::platform {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

}  // namespace

const Error& ErrInvalidBase64URL() {
  static const Error& e = Error::Fixed("invalid base64url text");
  return e;
}

std::string Base64URLEncode(std::span<const uint8_t> data) {
  // The encoded length includes the terminating NUL that libsodium writes.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  // No ignored characters and no end pointer: the whole text must decode,
  // so trailing bytes (padding included) fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr, kVariant) != 0) {
    return Fail(ErrInvalidBase64URL());
  }
  out.resize(n);
  // Only the canonical text of the bytes is accepted: this refuses nonzero
  // unused bits in the last character whatever the library lets through.
  if (Base64URLEncode(out) != text) return Fail(ErrInvalidBase64URL());
  return out;
}

}  // namespace orbelune::platform
