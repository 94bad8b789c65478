// What any device on the local network can send in answer to the UPnP
// search: the datagram is read as an SSDP answer, its LOCATION as an http
// URL, and the URL's host judged as a responder on a fixed machine (one LAN
// interface 192.0.2.2/24, loopback). A URL that parses names an IP host and
// a port from 1 to 65535; an accepted responder is a unicast IPv4 address
// of the LAN other than the host's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"
#include "portmap/discover_desktop/ssdp.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::vector<platform::Interface> machine = [] {
    platform::Interface lo;
    lo.name = "lo";
    lo.up = true;
    lo.loopback = true;
    lo.addrs = std::vector<platform::InterfaceAddr>{{platform::IPAddr::V4Loopback(), 8}};
    platform::Interface lan;
    lan.name = "eth0";
    lan.up = true;
    lan.addrs = std::vector<platform::InterfaceAddr>{{platform::IPAddr::V4(192, 0, 2, 2), 24}};
    return std::vector<platform::Interface>{lo, lan};
  }();

  // The whole input as a URL too, for the URL reader alone.
  if (const auto u = portmap::parseHttpURL(input)) {
    check(u->host.IsValid() && u->port >= 1 && u->path.starts_with('/'));
  }
  const auto answer = portmap::parseSsdpAnswer(input);
  if (!answer) return 0;
  check(!answer->location.empty() && !answer->st.empty());
  const auto url = portmap::parseHttpURL(answer->location);
  if (!url) return 0;
  if (portmap::validGatewayResponder(url->host, machine)) {
    const platform::IPAddr ip = url->host.Unmap();
    check(ip.Is4() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsUnspecified());
    check(ip != platform::IPAddr::V4(192, 0, 2, 2));
    const auto b = ip.Bytes();
    check(b[0] == 192 && b[1] == 0 && b[2] == 2 && b[3] != 0 && b[3] != 255);
  }
  return 0;
}
