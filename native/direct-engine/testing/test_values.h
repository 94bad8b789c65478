// Small value helpers shared by the adapter's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netaddr.h"

namespace orbelune::adapter {

// A UDP address from IP text that is known to parse.
inline platform::UDPAddr addr(const char* ip, uint16_t port) {
  return platform::UDPAddr{*platform::IPAddr::Parse(ip), port};
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace orbelune::adapter
