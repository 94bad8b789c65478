#include "wire/rank.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace orbelune::wire {

namespace {

constexpr int kPickedRanks = 4;  // port-map, srflx, global-v6, host

// Keys taken so far; at most 16, so a linear scan beats hashing.
class SeenKeys {
 public:
  explicit SeenKeys(size_t capacity) { keys_.reserve(capacity); }
  // Marks key and reports whether it was new.
  bool insert(std::string key) {
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
    keys_.push_back(std::move(key));
    return true;
  }

 private:
  std::vector<std::string> keys_;
};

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
  SeenKeys seen(capacity);
  // One pick per rank first, so that a long list of one kind cannot push the
  // best candidate of another kind out of the trimmed result.
  for (int rank = 0; rank < kPickedRanks; ++rank) {
    for (const Endpoint& ep : sorted) {
      if (endpointTypeRank(ep.Type) == rank && seen.insert(endpointKey(ep))) {
        out.push_back(ep);
        break;
      }
    }
  }
  for (const Endpoint& ep : sorted) {
    if (out.size() >= kMaxDescriptorEndpoints) break;
    if (seen.insert(endpointKey(ep))) out.push_back(ep);
  }
  return out;
}

}  // namespace orbelune::wire
