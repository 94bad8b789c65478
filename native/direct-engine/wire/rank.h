// The one ordering of candidate lists: best candidate of each kind first,
// then the rest in a fixed sorted order, no two with the same key, at most 16.
#pragma once

#include <span>
#include <vector>

#include "wire/endpoint.h"

namespace orbelune::wire {

// A new list, ordered and trimmed to at most 16 entries: the best "port-map",
// "srflx", "global-v6" and "host" candidates (those that exist, in that
// order), then every remaining candidate in sorted order (type rank, address
// bytes, port, mapping protocol, transport, type; ties keep input order).
// Entries whose key was already taken are dropped; types outside the four
// come last. An empty input or one of more than 128 entries gives an empty
// list. Never fails; the input is not changed.
std::vector<Endpoint> RankEndpoints(std::span<const Endpoint> endpoints);

// The engine's name for RankEndpoints.
inline std::vector<Endpoint> canonicalEndpointList(std::span<const Endpoint> endpoints) {
  return RankEndpoints(endpoints);
}

}  // namespace orbelune::wire
