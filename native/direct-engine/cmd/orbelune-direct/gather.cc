#include "cmd/orbelune-direct/gather.h"

#include <algorithm>
#include <utility>

#include "wire/rank.h"

namespace orbelune::cmd {

using platform::IPAddr;
using wire::Endpoint;

namespace {

// The addresses of one entry that may become candidates: the text form
// parsed back (so every candidate address is canonical and zone-free),
// without the unspecified, multicast and loopback classes.
std::optional<IPAddr> usableAddress(const IPAddr& ip) {
  if (!ip.IsValid()) return std::nullopt;
  // An IPv4-mapped form is the IPv4 address the text would show.
  auto parsed = IPAddr::Parse(ip.Unmap().String());
  if (!parsed) return std::nullopt;
  if (parsed->IsUnspecified() || parsed->IsMulticast() || parsed->IsLoopback()) return std::nullopt;
  return parsed;
}

// Drops repeated address values, keeping the first occurrence.
std::vector<IPAddr> uniqueAddrs(std::vector<IPAddr> addrs) {
  std::vector<IPAddr> out;
  out.reserve(addrs.size());
  for (IPAddr& a : addrs) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<Endpoint> localEndpoints(int port, const platform::InterfaceLister& interfaces) {
  if (port < 1 || port > 65535) return {};
  auto list = interfaces();
  if (!list) return {};
  std::vector<IPAddr> addrs;
  for (const platform::Interface& iface : *list) {
    // Only "up" counts: loopback and point-to-point interfaces are walked too.
    if (!iface.up || !iface.addrs) continue;
    for (const platform::InterfaceAddr& entry : *iface.addrs) {
      if (auto ip = usableAddress(entry.ip)) addrs.push_back(*ip);
    }
  }
  std::vector<Endpoint> endpoints;
  for (const IPAddr& ip : uniqueAddrs(std::move(addrs))) {
    endpoints.push_back(Endpoint{
        .Type = std::string(wire::isGlobalV6(ip) ? wire::kEndpointGlobalV6 : wire::kEndpointHost),
        .Address = ip.String(),
        .Port = static_cast<uint16_t>(port),
        .Transport = std::string(wire::kTransportUDP),
        .MappingProtocol = "",
    });
  }
  return wire::RankEndpoints(endpoints);
}

std::vector<Endpoint> appendPortMapCandidate(const platform::Context* ctx, portmap::DirectPortMapper* mapper,
                                             uint16_t port, std::vector<Endpoint> list) {
  if (mapper == nullptr || port == 0) return list;
  auto [limited, cancel] =
      platform::Context::WithTimeout(ctx != nullptr ? *ctx : platform::Context::Background(), kPortMapTimeout);
  auto mapping = mapper->Map(limited, port);
  cancel();
  if (mapping) list.push_back(mapping->Endpoint);
  return list;
}

std::vector<Endpoint> appendBoundedPortPredictions(std::span<const Endpoint> observed, std::vector<Endpoint> list) {
  if (observed.size() < 2) return list;
  for (Endpoint& predicted : engine::PredictPortCandidates(observed)) {
    if (!validPredictedEndpoint(predicted)) continue;
    const bool known = std::any_of(list.begin(), list.end(), [&](const Endpoint& ep) {
      return ep.Type == predicted.Type && ep.Address == predicted.Address && ep.Port == predicted.Port &&
             ep.MappingProtocol == predicted.MappingProtocol;
    });
    if (!known) list.push_back(std::move(predicted));
  }
  return list;
}

bool validPredictedEndpoint(const Endpoint& ep) {
  if (ep.Type != wire::kEndpointSrflx || ep.Transport != wire::kTransportUDP) return false;
  if (!ep.MappingProtocol.empty() || ep.Port == 0) return false;
  auto ip = IPAddr::Parse(ep.Address);
  return ip && ip->Is4() && wire::isPublicIPv4(*ip);
}

}  // namespace orbelune::cmd
