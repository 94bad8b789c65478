// Decodes a probe datagram. A probe that decodes must encode to the very same
// 68 bytes, which decode to the same probe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire/probe.h"

namespace {

// The seed corpus holds probes that expire shortly after this instant.
constexpr int64_t kNow = 1'700'000'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::wire;
  const std::span<const uint8_t> input(data, size);
  const auto decoded = DecodeProbe(input, kNow);
  if (!decoded) return 0;
  const auto encoded = decoded->MarshalBinary(kNow);
  check(encoded.has_value());
  check(std::equal(encoded->begin(), encoded->end(), input.begin(), input.end()));
  const auto again = DecodeProbe(*encoded, kNow);
  check(again.has_value());
  check(*again == *decoded);
  return 0;
}
