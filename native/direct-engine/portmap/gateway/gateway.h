// The operations of one NAT gateway client, and the two ways the manager
// obtains gateways: a discovery function and a factory for a known gateway.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

// One NAT gateway client. Implementations are safe for concurrent use: the
// manager's renewal task and the public-address helper task may call one
// gateway at the same time.
class Gateway {
 public:
  virtual ~Gateway() = default;

  // Creates, or when asked again refreshes, a mapping for `protocol` ("udp")
  // from an external port of the gateway to internalPort of this host for
  // about `lease`; answers the external port. Returns by the time ctx ends,
  // then with ctx's error.
  virtual platform::Result<int> AddPortMapping(const platform::Context& ctx, std::string_view protocol,
                                               int internalPort, std::string_view description,
                                               std::chrono::nanoseconds lease) = 0;
  // Removes the mapping of internalPort; returns by the time ctx ends.
  virtual platform::Status DeletePortMapping(const platform::Context& ctx, std::string_view protocol,
                                             int internalPort) = 0;
  // The gateway's own address on the local network.
  virtual platform::Result<platform::IPAddr> GetDeviceAddress() = 0;
  // The gateway's public address (4-byte or 16-byte form). It takes no
  // context: callers bound it from outside (see externalAddress).
  virtual platform::Result<platform::IPAddr> GetExternalAddress() = 0;
  // This host's address as the gateway sees it.
  virtual platform::Result<platform::IPAddr> GetInternalAddress() = 0;
  // Names the protocol ("PCP", "NAT-PMP", "UPNP (IG2-IP1)", ...); the same
  // text on every call.
  virtual std::string Type() = 0;
};

using GatewayList = std::vector<std::shared_ptr<Gateway>>;

// Finds gateways on the local network; bounded by ctx.
using DiscoverFunc = std::function<platform::Result<GatewayList>(const platform::Context& ctx)>;

// Builds the client of a known gateway. Either address may be missing; a null
// gateway with no error means "none there".
using GatewayFactory = std::function<platform::Result<std::shared_ptr<Gateway>>(
    const platform::Context& ctx, std::optional<platform::IPAddr> gatewayIP, std::optional<platform::IPAddr> localIP)>;

}  // namespace orbelune::portmap
