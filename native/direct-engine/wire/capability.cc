#include "wire/capability.h"

#include <algorithm>

#include "platform/base64url.h"
#include "platform/random.h"

namespace orbelune::wire {

using platform::Error;
using platform::Fail;
using platform::Result;

const Error& ErrCapabilityLength() {
  static const Error& e = Error::Fixed("native-direct: capability encoding has wrong length");
  return e;
}
const Error& ErrInvalidCapability() {
  static const Error& e = Error::Fixed("native-direct: invalid capability");
  return e;
}

Result<std::string> NewCapability() {
  CapabilityBytes bytes;
  if (auto st = platform::RandomBytes(bytes); !st) return Fail(st.error());
  return platform::Base64URLEncode(bytes);
}

Result<CapabilityBytes> decodeCapability(std::string_view text) {
  if (text.size() != kCapabilityTextSize) return Fail(ErrCapabilityLength());
  const auto decoded = platform::Base64URLDecode(text);
  if (!decoded || decoded->size() != kCapabilitySize) return Fail(ErrInvalidCapability());
  CapabilityBytes bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

}  // namespace orbelune::wire
