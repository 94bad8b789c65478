// A lease as the whole seconds a gateway protocol carries.
#pragma once

#include <chrono>
#include <cstdint>

namespace orbelune::portmap {

// Rounded up and kept within 1 to max: a lifetime of 0 deletes the mapping
// in PCP and NAT-PMP and means "permanent" in UPnP, so it is never sent for a
// mapping that should live.
inline uint32_t leaseSeconds(std::chrono::nanoseconds lease, uint32_t max) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(lease).count();
  if (s < 1) return 1;
  if (static_cast<uint64_t>(s) > max) return max;
  return static_cast<uint32_t>(s);
}

}  // namespace orbelune::portmap
