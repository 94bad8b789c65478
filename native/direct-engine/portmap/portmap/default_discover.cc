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
  // No search task outlives the discovery, also when ctx ended it early: a
  // process that ends right after a cancelled discovery (the engine at the
  // end of its conversation) must not leave one inside a system call.
  stream->WaitProducers();
  if (found.empty()) return platform::Fail(ErrNoSupportedGateway());
  return found;
}

}  // namespace orbelune::portmap
