/*
 * Reduces an interface listing and the default gateway to a value that can be compared, so that
 * two observations of an unchanged network are equal; ObserveNetwork feeds it the system's own
 * data, with a failed gateway lookup becoming an absent gateway.
 */
#include "portmap/portmap/network_view.h"

#include <algorithm>

#include "portmap/discover_desktop/default_route.h"

namespace orbelune::portmap {

using platform::IPAddr;

NetworkView networkViewOf(const platform::Result<std::vector<platform::Interface>>& interfaces,
                          std::optional<IPAddr> defaultGateway) {
  NetworkView view;
  view.defaultGateway = defaultGateway;
  if (interfaces) {
    for (const auto& ifc : *interfaces) {
      if (!ifc.up || !ifc.addrs) continue;
      for (const auto& a : *ifc.addrs) {
        const IPAddr ip = a.ip.Unmap();
        if (ip.Is4() && !ip.IsLoopback()) view.addresses.push_back(ip);
      }
    }
  }
  // std::unique drops only neighbouring repeats, so the sort must precede it; it also keeps
  // listing order from affecting equality.
  std::sort(view.addresses.begin(), view.addresses.end());
  view.addresses.erase(std::unique(view.addresses.begin(), view.addresses.end()), view.addresses.end());
  return view;
}

NetworkView ObserveNetwork() {
  auto gateway = DefaultGatewayIPv4();
  return networkViewOf(platform::SystemInterfaces(),
                       gateway ? std::optional<IPAddr>(*gateway) : std::optional<IPAddr>());
}

}  // namespace orbelune::portmap
