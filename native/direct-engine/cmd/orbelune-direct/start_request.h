// The start command's decoding and rules, the STUN server address rules, and
// the binding of a session's socket on the first address family that has
// usable local addresses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orbelune-direct/messages.h"
#include "platform/context.h"
#include "platform/interfaces.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"
#include "platform/resolver.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {

// At most this many STUN servers per start.
inline constexpr size_t kMaxSTUNURLs = 4;
// The port of a STUN URL that names none (RFC 5389 section 18.4).
inline constexpr std::string_view kDefaultSTUNPort = "3478";

// True when the start command has exactly its 14 members, or those and
// "extensions".
bool validStartMembers(const LineMessage& msg);

// A decoded start command.
struct StartRequest {
  std::string State;
  std::string From;
  std::string To;
  std::string FromIncarnationID;
  std::string ToIncarnationID;
  std::string AttemptToken;
  uint64_t Generation = 0;
  int64_t ExpiresAt = 0;  // Unix milliseconds
  std::string EventID;
  std::string Capability;
  std::vector<std::string> StunURLs;
  std::vector<std::string> Extensions;  // known names, each once; empty when absent

  bool hasExtension(std::string_view name) const {
    return std::find(Extensions.begin(), Extensions.end(), name) != Extensions.end();
  }
  bool operator==(const StartRequest&) const = default;
};

// The members of the start at time nowMillis, checked in a fixed order that
// stops at the first failure: state "descriptor"; from and to valid and
// different; the incarnations, the attempt token and the event identifier
// valid (wire::validIdentifier); the capability (wire::decodeCapability); a generation that is not 0; an expiry later
// than now and at most 120 s ahead; 1 to 4 STUN URLs, pairwise different,
// each valid; when present, extensions as a list of known names, each at
// most once. The member set is the caller's to check.
std::optional<StartRequest> decodeStart(const LineMessage& msg, int64_t nowMillis);

// 6 to 256 bytes: "stun:" and a non-empty rest without "/", "?", "#", "@",
// "\", space, tab, carriage return or line feed.
bool validSTUNURL(std::string_view url);

// The server address of a valid STUN URL: the host part with ":3478" added
// when it holds no colon, resolved (names looked up, bounded by ctx). None
// when the URL is invalid, the host part ends with ":", or resolution finds
// no address with a port of 1-65535. A bracketed IPv6 literal needs its port.
std::optional<platform::UDPAddr> parseSTUNAddress(const platform::Context& ctx, std::string_view url,
                                                  const platform::HostLookup& lookup = platform::SystemLookup);

// The endpoints of one family, in list order: those whose address parses,
// whose family is the wanted one (IPv6 covers the IPv4-mapped forms) and
// whose type is "host" (either family) or "global-v6" (IPv6 only).
std::vector<wire::Endpoint> filterEndpointsForFamily(std::span<const wire::Endpoint> endpoints, bool wantIPv6);

// A session socket with its local candidates, never empty.
struct DirectSocket {
  std::shared_ptr<platform::PacketConn> conn;
  std::vector<wire::Endpoint> endpoints;
};

// Binds the IPv4 wildcard address with a system-chosen port and keeps it when
// the machine has a usable IPv4 "host" address; otherwise the IPv6 wildcard
// with its "host" and "global-v6" addresses. None when neither family has a
// usable address (every socket it opened is closed again).
std::optional<DirectSocket> bindDirectSocket(const platform::InterfaceLister& interfaces = platform::SystemInterfaces);

}  // namespace orbelune::cmd
