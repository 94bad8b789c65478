// Decodes a received signal. A descriptor that decodes must encode again, and
// that encoding must decode to the same descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/descriptor.h"

namespace {

// The seed corpus holds descriptors that expire shortly after this instant.
constexpr int64_t kNow = 1'700'000'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::wire;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = DecodeSignal(input, kNow);
  if (!decoded) return 0;
  const auto encoded = MarshalDescriptor(kNow, *decoded);
  check(encoded.has_value());
  const auto again = DecodeSignal(*encoded, kNow);
  check(again.has_value());
  check(*again == *decoded);
  return 0;
}
