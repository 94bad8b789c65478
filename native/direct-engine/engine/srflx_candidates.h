// Pure functions over the server-reflexive candidates that STUN discovery
// learns: cleaning the list and predicting the ports a sequential NAT will
// hand out next.
#pragma once

#include <span>
#include <vector>

#include "wire/endpoint.h"

namespace orbelune::engine {

// The first entry of every address and port (endpointKey), in ranked order
// and trimmed to 16 (RankEndpoints). An empty list stays empty.
std::vector<wire::Endpoint> deduplicateEndpoints(std::span<const wire::Endpoint> endpoints);

// When 2 to 4 "srflx" observations of one public IPv4 address show ports
// that move by one constant step d (d in -4..+4, not 0; exactly +1 or -1 for
// two observations), the next four ports along that step, as "srflx"
// endpoints with the first observation's address text. Empty otherwise, and
// also when any of the four ports would leave 1..65535.
std::vector<wire::Endpoint> PredictPortCandidates(std::span<const wire::Endpoint> observed);

}  // namespace orbelune::engine
