#include "wire/rank.h"

#include <algorithm>
#include <tuple>

#include "wire/endpoint_key_set.h"

namespace orbelune::wire {

namespace {

constexpr int kPickedRanks = 4;  // port-map, srflx, global-v6, host

bool rankedBefore(const Endpoint& a, const Endpoint& b) {
  const int ra = endpointTypeRank(a.Type);
  const int rb = endpointTypeRank(b.Type);
  return std::tie(ra, a.Address, a.Port, a.MappingProtocol, a.Transport, a.Type) <
         std::tie(rb, b.Address, b.Port, b.MappingProtocol, b.Transport, b.Type);
}

}  // namespace

std::vector<Endpoint> RankEndpoints(std::span<const Endpoint> endpoints) {
  if (endpoints.empty() || endpoints.size() > kMaxCandidateInput) return {};
  std::vector<Endpoint> sorted(endpoints.begin(), endpoints.end());
  std::stable_sort(sorted.begin(), sorted.end(), rankedBefore);

  const size_t capacity = std::min(sorted.size(), kMaxDescriptorEndpoints);
  std::vector<Endpoint> out;
  out.reserve(capacity);
  EndpointKeySet seen(capacity);
  // One pick per rank first, so that a long list of one kind cannot push the
  // best candidate of another kind out of the trimmed result.
  for (int rank = 0; rank < kPickedRanks; ++rank) {
    for (const Endpoint& ep : sorted) {
      if (endpointTypeRank(ep.Type) == rank && seen.insert(ep)) {
        out.push_back(ep);
        break;
      }
    }
  }
  for (const Endpoint& ep : sorted) {
    if (out.size() >= kMaxDescriptorEndpoints) break;
    if (seen.insert(ep)) out.push_back(ep);
  }
  return out;
}

}  // namespace orbelune::wire
