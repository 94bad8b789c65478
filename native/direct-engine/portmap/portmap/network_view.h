// What gateway discovery depends on in the machine's network: the IPv4
// default gateway and the IPv4 addresses of the interfaces that are up. When
// either changes, what was learnt of the gateways may no longer hold (another
// network, another router, another address the gateway would forward to).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/interfaces.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

struct NetworkView {
  std::optional<platform::IPAddr> defaultGateway;
  // Sorted, without repeats. IPv6 addresses are left out: discovery speaks
  // IPv4 only, and temporary IPv6 addresses change on their own.
  std::vector<platform::IPAddr> addresses;

  bool operator==(const NetworkView& other) const = default;
};

// Takes the view of the network now; called at every hello and session start,
// so it must be cheap (it sends nothing).
using NetworkObserver = std::function<NetworkView()>;

// The view made of an interface listing and a default gateway: the IPv4
// addresses (IPv4-mapped ones as IPv4) of the interfaces that are up, loopback
// addresses left out. A failed listing, or a failed listing of one
// interface's addresses, contributes no address.
NetworkView networkViewOf(const platform::Result<std::vector<platform::Interface>>& interfaces,
                          std::optional<platform::IPAddr> defaultGateway);

// This machine's view: its interfaces and the gateway of its IPv4 default
// route.
NetworkView ObserveNetwork();

}  // namespace orbelune::portmap
