// Parses a datagram as a NAT-PMP response (RFC 6886) and checks what the
// parser promises about any response it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "portmap/discover_desktop/natpmp_reply.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::portmap;
  const auto reply = parseNatPmpReply(std::span<const uint8_t>(data, size));
  if (!reply) return 0;
  check(size >= 8 && data[0] == 0 && reply->opcode >= 128);
  if (reply->resultCode == kNatPmpSuccess && reply->opcode == kNatPmpOpPublicAddress) {
    check(size >= 12 && reply->publicAddress.Is4());
  }
  if (reply->resultCode == kNatPmpSuccess && reply->opcode != kNatPmpOpPublicAddress) {
    check(size >= 16 && (reply->opcode == kNatPmpOpMapUDP || reply->opcode == kNatPmpOpMapTCP));
  }
  if (reply->resultCode != kNatPmpSuccess) check(!reply->publicAddress.IsValid() && reply->externalPort == 0);
  // Only a mapping's response names an internal port, and only with the field.
  if (reply->internalPort != 0) {
    check(size >= 10 && (reply->opcode == kNatPmpOpMapUDP || reply->opcode == kNatPmpOpMapTCP));
  }
  return 0;
}
