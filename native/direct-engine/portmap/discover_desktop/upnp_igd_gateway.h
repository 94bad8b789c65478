// The UPnP IGD client (device versions 1 and 2) on miniupnpc: SSDP search,
// the first valid IGD, AddPortMapping with the lease, DeletePortMapping and
// GetExternalIPAddress. Every blocking library call that a context bounds
// runs on a helper task whose late result is dropped.
#pragma once

#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// Searches with SSDP (listening about one second, less when ctx ends
// sooner) and returns the client of the first valid IGD. Type() is
// "UPNP (IG<device version>-<IP|PPP><service version>)". Errors: ctx's
// error, ErrNoUpnpIgd().
platform::Result<std::shared_ptr<Gateway>> ProbeUpnpIgdGateway(const platform::Context& ctx);

const platform::Error& ErrNoUpnpIgd();  // "upnp: no internet gateway device found"

}  // namespace orbelune::portmap
