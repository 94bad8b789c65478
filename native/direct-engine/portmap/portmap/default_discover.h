// The built-in gateway discovery, used when the configuration names none.
#pragma once

#include "platform/context.h"
#include "platform/error.h"
#include "portmap/discover_desktop/discover.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// Every gateway the platform's discovery delivers, in arrival order (empty
// deliveries skipped), until its search is over or ctx ends. Sets no time
// limit of its own. An empty result fails with ErrNoSupportedGateway().
platform::Result<GatewayList> defaultDiscover(const platform::Context& ctx);

// The same for a search limited to some protocols.
platform::Result<GatewayList> discoverProtocols(const platform::Context& ctx, DiscoveryProtocols protocols);

}  // namespace orbelune::portmap
