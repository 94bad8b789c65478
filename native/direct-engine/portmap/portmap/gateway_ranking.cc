#include "portmap/portmap/gateway_ranking.h"

#include <string>
#include <utility>

#include "wire/endpoint.h"

namespace orbelune::portmap {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string normalizeType(std::string_view type) {
  while (!type.empty() && isBlank(type.front())) type.remove_prefix(1);
  while (!type.empty() && isBlank(type.back())) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

int gatewayRank(Gateway& gateway) {
  const auto protocol = mappingProtocol(gateway.Type());
  return protocol ? protocolRank(*protocol) : kUnsupportedRank;
}

}  // namespace

std::optional<std::string_view> mappingProtocol(std::string_view type) {
  const std::string text = normalizeType(type);
  const auto holds = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  // Substring tests in this order, so "pcp" wins over the others.
  if (holds("pcp")) return wire::kMappingPCP;
  if (holds("nat-pmp") || holds("natpmp")) return wire::kMappingNATPMP;
  if (holds("upnp") || holds("igd")) return wire::kMappingUPnPIGD;
  return std::nullopt;
}

int protocolRank(std::string_view protocol) {
  if (protocol == wire::kMappingPCP) return 0;
  if (protocol == wire::kMappingUPnPIGD) return 1;
  if (protocol == wire::kMappingNATPMP) return 2;
  return kUnsupportedRank;
}

GatewayList rankGateways(const GatewayList& gateways) {
  struct Ranked {
    int rank;
    std::shared_ptr<Gateway> gateway;
  };
  std::vector<Ranked> sorted;
  sorted.reserve(gateways.size());
  for (const auto& g : gateways) {
    if (g) sorted.push_back({gatewayRank(*g), g});
  }
  // Insertion sort that swaps neighbours only when the later one ranks
  // strictly lower: equal ranks keep their discovery order.
  for (size_t i = 1; i < sorted.size(); ++i) {
    for (size_t j = i; j > 0 && sorted[j].rank < sorted[j - 1].rank; --j) std::swap(sorted[j], sorted[j - 1]);
  }
  GatewayList kept;
  int lastKeptRank = -1;
  for (auto& r : sorted) {
    // Sorted by rank, so a protocol already kept is the one just before.
    if (r.rank == kUnsupportedRank || r.rank == lastKeptRank) continue;
    lastKeptRank = r.rank;
    kept.push_back(std::move(r.gateway));
  }
  return kept;
}

}  // namespace orbelune::portmap
