#include "cmd/orbelune-direct/start_request.h"

#include <algorithm>
#include <utility>

#include "cmd/orbelune-direct/gather.h"
#include "platform/json.h"
#include "platform/udp_socket.h"
#include "wire/descriptor.h"
#include "wire/expiry.h"

namespace orbelune::cmd {

using platform::IPAddr;
using platform::UDPAddr;
using wire::Endpoint;

namespace {

constexpr std::string_view kSTUNScheme = "stun:";
constexpr size_t kMinSTUNURL = 6;
constexpr size_t kMaxSTUNURL = 256;

// A JSON array of strings (null is an empty list); anything else fails.
std::optional<std::vector<std::string>> stringList(std::string_view raw) {
  if (platform::json::IsNull(raw)) return std::vector<std::string>{};
  auto elements = platform::json::ReadArray(raw);
  if (!elements) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(elements->size());
  for (const std::string& element : *elements) {
    auto s = platform::json::DecodeString(element);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

bool validStartMembers(const lineMessage& msg) {
  return exactKeys(msg, {"v", "type", "token", "state", "from", "to", "fromIncarnationId", "toIncarnationId",
                         "attemptToken", "generation", "expiresAt", "eventId", "capability", "stunUrls"});
}

std::optional<startRequest> decodeStart(const lineMessage& msg, int64_t nowMillis) {
  startRequest r;
  r.State = stringValue(rawValue(msg, "state"));
  r.From = stringValue(rawValue(msg, "from"));
  r.To = stringValue(rawValue(msg, "to"));
  r.FromIncarnationID = stringValue(rawValue(msg, "fromIncarnationId"));
  r.ToIncarnationID = stringValue(rawValue(msg, "toIncarnationId"));
  r.AttemptToken = stringValue(rawValue(msg, "attemptToken"));
  r.EventID = stringValue(rawValue(msg, "eventId"));
  r.Capability = stringValue(rawValue(msg, "capability"));

  if (r.State != wire::kStateDescriptor) return std::nullopt;
  if (!validID(r.From) || !validID(r.To) || r.From == r.To) return std::nullopt;
  for (const std::string* id : {&r.FromIncarnationID, &r.ToIncarnationID, &r.AttemptToken, &r.EventID}) {
    if (!validID(*id)) return std::nullopt;
  }
  if (!validCapability(r.Capability)) return std::nullopt;

  const auto generation = uint64Value(rawValue(msg, "generation"));
  if (!generation || *generation == 0) return std::nullopt;
  r.Generation = *generation;

  const auto expiresAt = intValue(rawValue(msg, "expiresAt"));
  if (!expiresAt || wire::isExpired(*expiresAt, nowMillis) || wire::isBeyondExpiryHorizon(*expiresAt, nowMillis)) {
    return std::nullopt;
  }
  r.ExpiresAt = *expiresAt;

  auto urls = stringList(rawValue(msg, "stunUrls"));
  if (!urls || urls->empty() || urls->size() > kMaxSTUNURLs) return std::nullopt;
  for (auto it = urls->begin(); it != urls->end(); ++it) {
    if (std::find(urls->begin(), it, *it) != it) return std::nullopt;
    if (!validSTUNURL(*it)) return std::nullopt;
  }
  r.StunURLs = std::move(*urls);
  return r;
}

bool validSTUNURL(std::string_view url) {
  if (url.size() < kMinSTUNURL || url.size() > kMaxSTUNURL) return false;
  if (!url.starts_with(kSTUNScheme)) return false;
  const std::string_view rest = url.substr(kSTUNScheme.size());
  // No user part, path, query or fragment: a host and an optional port only.
  return !rest.empty() && rest.find_first_of("/?#@\\ \t\r\n") == std::string_view::npos;
}

std::optional<UDPAddr> parseSTUNAddress(const platform::Context& ctx, std::string_view url,
                                        const platform::HostLookup& lookup) {
  if (!validSTUNURL(url)) return std::nullopt;
  std::string hostPort(url.substr(kSTUNScheme.size()));
  if (hostPort.find(':') == std::string::npos) {
    hostPort += ":";
    hostPort += kDefaultSTUNPort;
  }
  if (hostPort.ends_with(':')) return std::nullopt;
  auto addr = platform::ResolveUDPAddr(ctx, hostPort, lookup);
  if (!addr || !addr->ip.IsValid() || addr->port == 0) return std::nullopt;
  return *addr;
}

std::vector<Endpoint> filterEndpointsForFamily(std::span<const Endpoint> endpoints, bool wantIPv6) {
  std::vector<Endpoint> out;
  for (const Endpoint& ep : endpoints) {
    auto ip = IPAddr::Parse(ep.Address);
    if (!ip) continue;
    if (wantIPv6 ? !ip->Is6() : !ip->Is4()) continue;
    const bool allowedType =
        ep.Type == wire::kEndpointHost || (wantIPv6 && ep.Type == wire::kEndpointGlobalV6);
    if (allowedType) out.push_back(ep);
  }
  return out;
}

std::optional<directSocket> bindDirectSocket(const platform::InterfaceLister& interfaces) {
  struct family {
    UDPAddr wildcard;
    platform::BindFamily bind;
    bool wantIPv6;
  };
  const family families[] = {
      {UDPAddr{IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4, false},
      {UDPAddr{IPAddr::V6Any(), 0}, platform::BindFamily::kIPv6Only, true},
  };
  for (const family& f : families) {
    auto bound = platform::BindUDP(f.wildcard, f.bind);
    if (!bound) continue;
    std::shared_ptr<platform::PacketConn> conn(std::move(*bound));
    auto endpoints = filterEndpointsForFamily(localEndpoints(conn->LocalAddr().port, interfaces), f.wantIPv6);
    if (!endpoints.empty()) return directSocket{std::move(conn), std::move(endpoints)};
    static_cast<void>(conn->Close());
  }
  return std::nullopt;
}

}  // namespace orbelune::cmd
