/*
 * Checks the start command, turns STUN URLs into server addresses and opens the session's socket.
 * decodeStart copies the members into a StartRequest first and applies the rules afterwards, so a
 * refusal gives no partial result and no reason, just an empty optional. It does not look at the
 * version, type or token members, and the exact member set is a separate check in
 * validStartMembers. STUN URLs are judged by their text through validSTUNURL, and parseSTUNAddress
 * repeats that check before it resolves the host. bindDirectSocket binds first and then lists
 * addresses, because the candidates carry the bound port.
 */
#include "cmd/orbelune-direct/start_request.h"

#include <algorithm>
#include <utility>

#include "cmd/orbelune-direct/gather.h"
#include "platform/udp_socket.h"
#include "wire/capability.h"
#include "wire/descriptor.h"
#include "wire/expiry.h"

namespace orbelune::cmd {

using platform::IPAddr;
using platform::UDPAddr;
using wire::Endpoint;

namespace {

constexpr std::string_view kSTUNScheme = "stun:";
// The five bytes of the scheme plus at least one byte of host.
constexpr size_t kMinSTUNURL = 6;
constexpr size_t kMaxSTUNURL = 256;

}  // namespace

bool validStartMembers(const LineMessage& msg) {
  return exactKeys(msg,
                   {kMemberVersion, kMemberType, kMemberToken, kMemberState, kMemberFrom, kMemberTo,
                    kMemberFromIncarnationID, kMemberToIncarnationID, kMemberAttemptToken, kMemberGeneration,
                    kMemberExpiresAt, kMemberEventID, kMemberCapability, kMemberStunURLs},
                   {kMemberExtensions});
}

std::optional<StartRequest> decodeStart(const LineMessage& msg, int64_t nowMillis) {
  // Every member goes through the wire layer's typed decoders: a value of
  // the wrong JSON type fails here; null leaves the zero value, which the
  // rules below refuse.
  StartRequest r;
  // These members all decode into strings, so one loop over name and target pairs serves them; the
  // members of other types follow one by one.
  for (auto [key, target] : {std::pair{kMemberState, &r.State}, std::pair{kMemberFrom, &r.From},
                             std::pair{kMemberTo, &r.To}, std::pair{kMemberFromIncarnationID, &r.FromIncarnationID},
                             std::pair{kMemberToIncarnationID, &r.ToIncarnationID},
                             std::pair{kMemberAttemptToken, &r.AttemptToken}, std::pair{kMemberEventID, &r.EventID},
                             std::pair{kMemberCapability, &r.Capability}}) {
    if (!wire::decodeRequired(msg, key, *target)) return std::nullopt;
  }
  if (!wire::decodeRequired(msg, kMemberGeneration, r.Generation)) return std::nullopt;
  if (!wire::decodeRequired(msg, kMemberExpiresAt, r.ExpiresAt)) return std::nullopt;
  if (!wire::decodeRequired(msg, kMemberStunURLs, r.StunURLs)) return std::nullopt;
  // Absent means none; when present it is a list, not null.
  if (rawValue(msg, kMemberExtensions) == "null") return std::nullopt;
  if (!wire::decodeOptional(msg, kMemberExtensions, r.Extensions)) return std::nullopt;

  // The rules, in order; the identity and capability rules are the
  // descriptor's own.
  if (r.State != wire::kStateDescriptor) return std::nullopt;
  if (!wire::validIdentifier(r.From) || !wire::validIdentifier(r.To) || r.From == r.To) return std::nullopt;
  for (const std::string* id : {&r.FromIncarnationID, &r.ToIncarnationID, &r.AttemptToken, &r.EventID}) {
    if (!wire::validIdentifier(*id)) return std::nullopt;
  }
  if (!wire::decodeCapability(r.Capability)) return std::nullopt;
  if (r.Generation == 0) return std::nullopt;
  // The two checks bound the expiry on both sides: a value equal to nowMillis is already refused,
  // while nowMillis + 120000 still passes.
  if (wire::isExpired(r.ExpiresAt, nowMillis) || wire::isBeyondExpiryHorizon(r.ExpiresAt, nowMillis)) {
    return std::nullopt;
  }
  const std::vector<std::string>& urls = r.StunURLs;
  if (urls.empty() || urls.size() > kMaxSTUNURLs) return std::nullopt;
  for (auto it = urls.begin(); it != urls.end(); ++it) {
    // Searching only the entries before this one returns the iterator itself when there is no
    // earlier equal entry. The comparison is by text, so "stun:server" and "stun:server:3478"
    // count as different.
    if (std::find(urls.begin(), it, *it) != it) return std::nullopt;
    if (!validSTUNURL(*it)) return std::nullopt;
  }
  // An engine that does not know a name must not take part on a guess.
  const std::vector<std::string>& extensions = r.Extensions;
  for (auto it = extensions.begin(); it != extensions.end(); ++it) {
    // With a single known name, a second entry is either unknown or a repeat, so the loop ends
    // there however long the list is.
    if (*it != kExtensionPortSpray) return std::nullopt;
    if (std::find(extensions.begin(), it, *it) != it) return std::nullopt;
  }
  return r;
}

bool validSTUNURL(std::string_view url) {
  if (url.size() < kMinSTUNURL || url.size() > kMaxSTUNURL) return false;
  if (!url.starts_with(kSTUNScheme)) return false;
  // A colon is allowed in the rest, so "stun:server:" passes here and is turned away only in
  // parseSTUNAddress.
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
    // The family comes from the parsed address and not from the type, so a "global-v6" entry
    // holding an IPv4 address is dropped in both runs.
    if (wantIPv6 ? !ip->Is6() : !ip->Is4()) continue;
    const bool allowedType =
        ep.Type == wire::kEndpointHost || (wantIPv6 && ep.Type == wire::kEndpointGlobalV6);
    if (allowedType) out.push_back(ep);
  }
  return out;
}

std::optional<DirectSocket> bindDirectSocket(const platform::InterfaceLister& interfaces) {
  struct Family {
    UDPAddr wildcard;
    platform::BindFamily bind;
    bool wantIPv6;
  };
  // The order is the preference: IPv6 is tried only when IPv4 fails to bind or has no usable
  // address. Port 0 lets the system choose the port.
  const Family families[] = {
      {UDPAddr{IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4, false},
      {UDPAddr{IPAddr::V6Any(), 0}, platform::BindFamily::kIPv6Only, true},
  };
  for (const Family& f : families) {
    auto bound = platform::BindUDP(f.wildcard, f.bind);
    // A family that cannot be bound is skipped, not treated as a failure of the whole call.
    if (!bound) continue;
    std::shared_ptr<platform::PacketConn> conn(std::move(*bound));
    // The port is read back from the bound socket, since the system has only now chosen it and the
    // candidates must name it.
    auto endpoints = filterEndpointsForFamily(localEndpoints(conn->LocalAddr().port, interfaces), f.wantIPv6);
    if (!endpoints.empty()) return DirectSocket{std::move(conn), std::move(endpoints)};
    // This socket has no candidate to offer, so it is closed before the next family is tried.
    static_cast<void>(conn->Close());
  }
  return std::nullopt;
}

}  // namespace orbelune::cmd
