// The UPnP IGD client (device versions 1 and 2): SSDP search, the first
// connected IGD that passes the address rules, AddPortMapping with the
// lease, DeletePortMapping and GetExternalIPAddress. Descriptions are
// read with miniupnpc's parsers; every exchange is our own bounded HTTP
// exchange on the caller's thread (see http_exchange.h), so nothing of a
// call outlives it.
#pragma once

#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "portmap/discover_desktop/ssdp.h"
#include "portmap/discover_desktop/upnp_description.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

// What the client knows of one IGD.
struct UpnpIgd {
  HttpURL control;          // the WAN connection service's control URL
  std::string serviceType;  // urn:schemas-upnp-org:service:WANIPConnection:N or WANPPPConnection:N
  WanService service;
  int deviceVersion = 1;
  platform::IPAddr lanAddress;  // this host's address toward the IGD
};

// Searches with SSDP and returns the client of the first IGD that passes
// these checks, in order: the answer comes from a unicast address on a
// directly attached network that is not this host's own (see
// validGatewayResponder); its LOCATION is an http URL whose host is that
// same address; the root description (at most kMaxHttpReply bytes) names a
// WANIPConnection or WANPPPConnection service whose control URL has the
// same host and port; GetStatusInfo reports the connection "Connected".
// Type() is "UPNP (IG<device version>-<IP|PPP><service version>)". ctx
// bounds everything. Errors: ctx's error, ErrNoUpnpIgd().
platform::Result<std::shared_ptr<Gateway>> ProbeUpnpIgdGateway(const platform::Context& ctx);

// The client of a known IGD.
std::shared_ptr<Gateway> NewUpnpIgdGateway(UpnpIgd igd);

// After a new mapping, at most this many entries of the IGD's table are read
// to find stale permanent mappings of ours.
inline constexpr int kMaxSweptEntries = 64;

const platform::Error& ErrNoUpnpIgd();  // "upnp: no internet gateway device found"

}  // namespace orbelune::portmap
