#include "engine/srflx_candidates.h"

#include <cstdlib>
#include <string>
#include <unordered_set>

#include "platform/netaddr.h"
#include "wire/rank.h"

namespace orbelune::engine {

namespace {

// Predictions follow NATs that allocate ports sequentially per new flow:
// steps beyond this are too sparse to extrapolate.
constexpr int kMaxPortStep = 4;
constexpr int kPredictedPorts = 4;

}  // namespace

std::vector<wire::Endpoint> deduplicateEndpoints(std::span<const wire::Endpoint> endpoints) {
  std::unordered_set<std::string> seen;
  std::vector<wire::Endpoint> kept;
  kept.reserve(endpoints.size());
  for (const auto& ep : endpoints) {
    if (seen.insert(wire::endpointKey(ep)).second) kept.push_back(ep);
  }
  return wire::RankEndpoints(kept);
}

std::vector<wire::Endpoint> PredictPortCandidates(std::span<const wire::Endpoint> observed) {
  if (observed.size() < 2 || observed.size() > 4) return {};
  const auto first = platform::IPAddr::Parse(observed.front().Address);
  if (!first || !wire::isPublicIPv4(*first)) return {};
  for (const auto& ep : observed) {
    const auto ip = platform::IPAddr::Parse(ep.Address);
    if (!ip || *ip != *first || ep.Type != wire::kEndpointSrflx || ep.Transport != wire::kTransportUDP ||
        !ep.MappingProtocol.empty() || ep.Port == 0) {
      return {};
    }
  }
  const int step = int{observed[1].Port} - int{observed[0].Port};
  if (step == 0 || std::abs(step) > kMaxPortStep) return {};
  // Two observations are one step: only the smallest one is evidence enough.
  if (observed.size() == 2 && std::abs(step) != 1) return {};
  for (size_t i = 2; i < observed.size(); ++i) {
    if (int{observed[i].Port} - int{observed[i - 1].Port} != step) return {};
  }
  std::vector<wire::Endpoint> predicted;
  predicted.reserve(kPredictedPorts);
  for (int k = 1; k <= kPredictedPorts; ++k) {
    const int port = int{observed.back().Port} + k * step;
    if (port < 1 || port > 65535) return {};
    predicted.push_back(wire::Endpoint{.Type = std::string(wire::kEndpointSrflx),
                                       .Address = observed.front().Address,
                                       .Port = static_cast<uint16_t>(port),
                                       .Transport = std::string(wire::kTransportUDP),
                                       .MappingProtocol = ""});
  }
  return predicted;
}

}  // namespace orbelune::engine
