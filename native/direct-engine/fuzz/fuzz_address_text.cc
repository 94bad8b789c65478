// Parses outside text as an IP address, a host:port address and unpadded
// base64url. Whatever parses must print to a text that parses back to the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base64url.h"
#include "platform/netaddr.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto ip = IPAddr::Parse(text)) {
    const auto again = IPAddr::Parse(ip->String());
    check(again.has_value() && *again == *ip);
  }
  if (const auto addr = UDPAddr::Parse(text)) {
    const auto again = UDPAddr::Parse(addr->String());
    check(again.has_value() && *again == *addr);
  }
  if (const auto bytes = Base64URLDecode(text)) {
    check(Base64URLEncode(*bytes) == text);
  }
  return 0;
}
