#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/os_socket.h"
#include "portmap/discover_desktop/default_route.h"

namespace orbelune::portmap {

using platform::IPAddr;

namespace {

// The metric Windows itself ranks routes by: the route's own plus its
// interface's. Nothing for an interface that is gone or not connected.
std::optional<uint64_t> effectiveMetric(const MIB_IPFORWARD_ROW2& route) {
  MIB_IPINTERFACE_ROW iface;
  ::InitializeIpInterfaceEntry(&iface);
  iface.Family = AF_INET;
  iface.InterfaceLuid = route.InterfaceLuid;
  if (::GetIpInterfaceEntry(&iface) != NO_ERROR || !iface.Connected) return std::nullopt;
  return uint64_t{route.Metric} + iface.Metric;
}

}  // namespace

platform::Result<IPAddr> DefaultGatewayIPv4() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (::GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return platform::Fail(ErrNoDefaultGateway());
  std::optional<IPAddr> best;
  uint64_t bestMetric = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& route = table->Table[i];
    // Default routes through a gateway: 0.0.0.0/0 with a next hop.
    if (route.DestinationPrefix.PrefixLength != 0 || route.NextHop.si_family != AF_INET) continue;
    const auto gw = platform::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&route.NextHop.Ipv4),
                                                    sizeof(route.NextHop.Ipv4));
    if (!gw || gw->ip.IsUnspecified()) continue;
    const auto metric = effectiveMetric(route);
    if (!metric) continue;
    if (!best || *metric < bestMetric) {
      best = gw->ip;
      bestMetric = *metric;
    }
  }
  ::FreeMibTable(table);
  if (!best) return platform::Fail(ErrNoDefaultGateway());
  return *best;
}

platform::Result<IPAddr> LocalAddressToward(const IPAddr& dest) {
  const std::string what = "portmap: local address toward " + dest.String();
  sockaddr_storage ss{};
  const socklen_t len = platform::UDPAddr{dest, 9}.ToSockaddr(ss);
  SOCKADDR_INET target{};
  if (len <= 0 || static_cast<size_t>(len) > sizeof(target)) return platform::Fail(what + ": unreadable address");
  std::memcpy(&target, &ss, static_cast<size_t>(len));
  // The route the system would choose, and the source address it would use.
  MIB_IPFORWARD_ROW2 route;
  SOCKADDR_INET source{};
  const DWORD status = ::GetBestRoute2(nullptr, 0, nullptr, &target, 0, &route, &source);
  if (status != NO_ERROR) return platform::Fail(platform::SocketError(what + ": GetBestRoute2", static_cast<int>(status)));
  const socklen_t sourceLen = source.si_family == AF_INET6 ? sizeof(source.Ipv6) : sizeof(source.Ipv4);
  auto addr = platform::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&source), sourceLen);
  if (!addr) return platform::Fail(what + ": unreadable address");
  return addr->ip.Unmap();
}

}  // namespace orbelune::portmap
