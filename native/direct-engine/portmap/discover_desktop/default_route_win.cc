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
#include "portmap/discover_desktop/owned_socket.h"

namespace orbelune::portmap {

using platform::IPAddr;

namespace {

std::optional<IPAddr> addressOf(const SOCKADDR_INET& sa) {
  const socklen_t len = sa.si_family == AF_INET6 ? sizeof(sa.Ipv6) : sizeof(sa.Ipv4);
  auto addr = platform::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
  if (!addr) return std::nullopt;
  return addr->ip.Unmap();
}

// The gateway of an IPv4 default route, or nothing for any other route.
std::optional<IPAddr> defaultGatewayOf(const MIB_IPFORWARD_ROW2& route) {
  if (route.DestinationPrefix.PrefixLength != 0 || route.NextHop.si_family != AF_INET) return std::nullopt;
  auto gw = addressOf(route.NextHop);
  if (!gw || gw->IsUnspecified()) return std::nullopt;
  return gw;
}

// The route the system would choose toward dest, and the source address it
// would use. Sends nothing.
std::optional<std::pair<MIB_IPFORWARD_ROW2, SOCKADDR_INET>> bestRoute(const IPAddr& dest, DWORD& status) {
  sockaddr_storage ss{};
  const socklen_t len = platform::UDPAddr{dest, 9}.ToSockaddr(ss);
  SOCKADDR_INET target{};
  if (len <= 0 || static_cast<size_t>(len) > sizeof(target)) {
    status = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  std::memcpy(&target, &ss, static_cast<size_t>(len));
  MIB_IPFORWARD_ROW2 route{};
  SOCKADDR_INET source{};
  status = ::GetBestRoute2(nullptr, 0, nullptr, &target, 0, &route, &source);
  if (status != NO_ERROR) return std::nullopt;
  return std::make_pair(route, source);
}

// The source address the system picks toward dest by connecting a UDP
// socket, which sends nothing: where GetBestRoute2 is not supported (Wine).
platform::Result<IPAddr> sourceByConnect(const IPAddr& dest, const std::string& what) {
  auto sock = OwnedSocket::Open(dest.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, false);
  if (!sock) return platform::Fail(platform::SocketError(what + ": socket", sock.error()));
  sockaddr_storage ss{};
  const socklen_t len = platform::UDPAddr{dest, 9}.ToSockaddr(ss);
  if (::connect(sock->get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return platform::Fail(platform::SocketError(what + ": connect", platform::LastSocketError()));
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof(local);
  if (::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return platform::Fail(platform::SocketError(what + ": getsockname", platform::LastSocketError()));
  }
  auto addr = platform::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), localLen);
  if (!addr) return platform::Fail(what + ": unreadable address");
  return addr->ip.Unmap();
}

}  // namespace

platform::Result<IPAddr> DefaultGatewayIPv4() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (::GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return platform::Fail(ErrNoDefaultGateway());
  std::optional<IPAddr> lowest;
  ULONG lowestMetric = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& route = table->Table[i];
    const auto gw = defaultGatewayOf(route);
    if (!gw) continue;
    if (!lowest || route.Metric < lowestMetric) {
      lowest = gw;
      lowestMetric = route.Metric;
    }
  }
  ::FreeMibTable(table);
  if (!lowest) return platform::Fail(ErrNoDefaultGateway());
  // Windows ranks default routes by the route's metric plus its interface's.
  // Its own choice toward a documentation address (192.0.2.1, which only a
  // default route reaches) says which one wins; where it cannot be asked,
  // the route's own metric decides.
  DWORD status = NO_ERROR;
  if (const auto best = bestRoute(IPAddr::V4(192, 0, 2, 1), status)) {
    if (const auto gw = defaultGatewayOf(best->first)) return *gw;
  }
  return *lowest;
}

platform::Result<IPAddr> LocalAddressToward(const IPAddr& dest) {
  const std::string what = "portmap: local address toward " + dest.String();
  DWORD status = NO_ERROR;
  const auto best = bestRoute(dest, status);
  if (!best) {
    if (status == ERROR_NOT_SUPPORTED) return sourceByConnect(dest, what);
    return platform::Fail(platform::SocketError(what + ": GetBestRoute2", static_cast<int>(status)));
  }
  auto addr = addressOf(best->second);
  if (!addr) return platform::Fail(what + ": unreadable address");
  return *addr;
}

}  // namespace orbelune::portmap
