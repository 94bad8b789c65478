#include "adapter/credentials.h"

#include <vector>

#include "platform/base64url.h"
#include "platform/random.h"

namespace orbelune::adapter {

platform::Result<std::string> randomCredential(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (auto st = platform::RandomBytes(bytes); !st) return platform::Fail(st.error());
  return platform::Base64URLEncode(bytes);
}

bool validCredential(std::string_view text) {
  if (text.size() < kMinCredentialLength || text.size() > kMaxCredentialLength) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orbelune::adapter
