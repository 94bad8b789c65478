#include "portmap/discover_desktop/default_route.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orbelune::portmap {

using platform::Error;
using platform::IPAddr;

const Error& ErrNoDefaultGateway() {
  static const Error& e = Error::Fixed("portmap: no IPv4 default gateway");
  return e;
}

namespace {

constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY
// Columns of /proc/net/route.
constexpr size_t kColDestination = 1;
constexpr size_t kColGateway = 2;
constexpr size_t kColFlags = 3;
constexpr size_t kColMetric = 6;
constexpr size_t kColMask = 7;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The kernel prints each address as the 32-bit integer whose memory holds the
// address in network order, so the integer's own bytes are the address.
IPAddr addressOfHex(uint32_t v) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &v, b.size());
  return IPAddr::V4(b);
}

}  // namespace

std::optional<IPAddr> parseDefaultGatewayIPv4(std::string_view text) {
  std::optional<IPAddr> best;
  uint32_t bestMetric = 0;
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (header) {  // the column names
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() <= kColMask) continue;
    const auto dest = parseNumber<uint32_t>(f[kColDestination], 16);
    const auto gw = parseNumber<uint32_t>(f[kColGateway], 16);
    const auto flags = parseNumber<unsigned>(f[kColFlags], 16);
    const auto metric = parseNumber<uint32_t>(f[kColMetric], 10);
    const auto mask = parseNumber<uint32_t>(f[kColMask], 16);
    if (!dest || !gw || !flags || !metric || !mask) continue;
    if (*dest != 0 || *mask != 0 || (*flags & kRouteUp) == 0 || (*flags & kRouteGateway) == 0) continue;
    const IPAddr ip = addressOfHex(*gw);
    if (ip.IsUnspecified()) continue;
    if (!best || *metric < bestMetric) {
      best = ip;
      bestMetric = *metric;
    }
  }
  return best;
}

}  // namespace orbelune::portmap
