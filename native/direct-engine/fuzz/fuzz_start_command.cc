// Start commands from the host: strict parsing, the member set, every rule of
// decodeStart and the STUN URL rules. Must never crash, and whatever is
// accepted must hold what the session start relies on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/orbelune-direct/messages.h"
#include "cmd/orbelune-direct/start_request.h"
#include "platform/context.h"
#include "platform/resolver.h"
#include "wire/capability.h"
#include "wire/descriptor.h"
#include "wire/expiry.h"

namespace {

using namespace orbelune;

void check(bool ok) {
  if (!ok) std::abort();
}

// Names are never looked up: only literals resolve.
platform::Result<std::vector<platform::IPAddr>> noLookup(const std::string&) {
  return platform::Fail(platform::ErrNoSuchHost());
}

constexpr int64_t kNow = 1'700'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto msg = cmd::parseObject(line);
  if (!msg) return 0;
  static_cast<void>(cmd::validStartMembers(*msg));
  auto r = cmd::decodeStart(*msg, kNow);
  if (!r) return 0;
  check(r->State == "descriptor");
  check(wire::validIdentifier(r->From) && wire::validIdentifier(r->To) && r->From != r->To);
  check(wire::decodeCapability(r->Capability).has_value());
  check(r->Generation != 0);
  check(!wire::isExpired(r->ExpiresAt, kNow) && !wire::isBeyondExpiryHorizon(r->ExpiresAt, kNow));
  check(!r->StunURLs.empty() && r->StunURLs.size() <= cmd::kMaxSTUNURLs);
  // Only known extensions, each once.
  for (size_t i = 0; i < r->Extensions.size(); ++i) {
    check(r->Extensions[i] == protocol::kExtensionPortSpray);
    check(std::find(r->Extensions.begin(), r->Extensions.begin() + static_cast<long>(i), r->Extensions[i]) ==
          r->Extensions.begin() + static_cast<long>(i));
  }
  for (const std::string& url : r->StunURLs) {
    check(cmd::validSTUNURL(url));
    if (auto addr = cmd::parseSTUNAddress(platform::Context::Background(), url, noLookup)) {
      check(addr->ip.IsValid() && addr->port != 0);
    }
  }
  return 0;
}
