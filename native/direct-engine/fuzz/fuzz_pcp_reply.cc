// Parses a datagram as a PCP response (RFC 6887) and checks what the parser
// promises about any response it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "portmap/discover_desktop/pcp_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::portmap;
  const auto reply = parsePcpReply(std::span<const uint8_t>(data, size));
  if (!reply) return 0;
  check(size >= kPcpHeaderSize && size <= kPcpMaxMessage && size % 4 == 0);
  check((data[1] & kPcpResponseBit) != 0);
  check(reply->opcode == (data[1] & 0x7f));
  check(reply->hasMapData == (reply->opcode == kPcpOpMap && size >= kPcpMapSize));
  if (reply->hasMapData) {
    check(reply->externalIP.IsValid());
    // IPv4-mapped addresses come out as IPv4.
    check(!reply->externalIP.Is4In6());
  }
  return 0;
}
