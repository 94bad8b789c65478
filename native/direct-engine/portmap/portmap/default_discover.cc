#include "portmap/portmap/default_discover.h"

#include "portmap/portmap/errors.h"

namespace orbelune::portmap {

platform::Result<GatewayList> defaultDiscover(const platform::Context& ctx) { return discoverProtocols(ctx, {}); }

platform::Result<GatewayList> discoverProtocols(const platform::Context& ctx, DiscoveryProtocols protocols) {
  auto stream = DiscoverGateways(ctx, protocols);
  GatewayList found;
  while (auto next = stream->Next(ctx)) {
    if (*next) found.push_back(std::move(*next));
  }
  if (found.empty()) return platform::Fail(ErrNoSupportedGateway());
  return found;
}

}  // namespace orbelune::portmap
