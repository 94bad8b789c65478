// One transport candidate of a peer.
#pragma once

#include <cstdint>
#include <string>

namespace orbelune::wire {

struct Endpoint {
  std::string Type;             // "host", "srflx", "port-map" or "global-v6"
  std::string Address;          // IP text
  uint16_t Port = 0;
  std::string Transport;        // "udp"
  std::string MappingProtocol;  // "pcp", "nat-pmp" or "upnp-igd" for "port-map", else empty

  bool operator==(const Endpoint& other) const = default;
};

}  // namespace orbelune::wire
