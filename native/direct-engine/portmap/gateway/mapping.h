// One gateway port mapping as the manager hands it out, and the fixed values
// of every mapping this system asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/endpoint.h"

namespace orbelune::portmap {

struct Mapping {
  // "port-map", the gateway's external address as text, ExternalPort, "udp",
  // Protocol.
  wire::Endpoint Endpoint;
  uint16_t InternalPort = 0;  // the local UDP port mapped
  uint16_t ExternalPort = 0;  // the port the gateway opened
  std::string Protocol;       // "pcp", "nat-pmp" or "upnp-igd"
  int64_t ExpiresAt = 0;      // Unix ms: made or last renewed, plus the lease

  bool operator==(const Mapping& other) const = default;
};

// The transport protocol every mapping is made for.
inline constexpr std::string_view kMappingTransport = "udp";
// The description gateways record beside the mapping.
inline constexpr std::string_view kMappingDescription = "orbelune-direct-udp-v1";
// The values the session's factory uses.
inline constexpr std::chrono::nanoseconds kSessionLease = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kSessionControlTimeout = std::chrono::seconds(3);

}  // namespace orbelune::portmap
