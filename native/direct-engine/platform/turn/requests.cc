// Requests: the long-term credential mechanism (RFC 8489 section 9.2) and
// the methods of RFC 8656 (Allocate, Refresh, CreatePermission,
// ChannelBind), plus Binding. All run on the listener thread.
#include <array>
#include <chrono>

#include "platform/stun/attributes.h"
#include "platform/stun/channel_data.h"
#include "platform/stun/integrity.h"
#include "platform/turn/server_state.h"

namespace orbelune::platform::turn {

using stun::Attribute;
using stun::Class;
using stun::Method;

namespace {

const char* reasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthenticated";
    case 403: return "Forbidden";
    case 420: return "Unknown Attribute";
    case 437: return "Allocation Mismatch";
    case 438: return "Stale Nonce";
    case 440: return "Address Family not Supported";
    case 441: return "Wrong Credentials";
    case 442: return "Unsupported Transport Protocol";
    case 443: return "Peer Address Family Mismatch";
    case 508: return "Insufficient Capacity";
    default: return "Server Error";
  }
}

// Whole seconds, rounded up, for LIFETIME.
uint32_t seconds(MonoClock::duration d) {
  if (d <= MonoClock::duration::zero()) return 0;
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(s);
}

bool sameFamily(const IPAddr& peer, const Allocation& a) { return peer.Unmap().Is4() == a.IsIPv4(); }

// The first unknown comprehension-required attributes, at most out.size().
size_t unknownAttributes(const stun::Message& m, std::span<uint16_t> out) {
  size_t n = 0;
  for (const Attribute& a : m) {
    if (n == out.size()) break;
    if (stun::IsComprehensionRequired(a.type) && !isUnderstood(a.type)) out[n++] = a.type;
  }
  return n;
}

}  // namespace

bool isUnderstood(uint16_t type) {
  switch (type) {
    case stun::kAttrMappedAddress:
    case stun::kAttrUsername:
    case stun::kAttrMessageIntegrity:
    case stun::kAttrErrorCode:
    case stun::kAttrUnknownAttributes:
    case stun::kAttrChannelNumber:
    case stun::kAttrLifetime:
    case stun::kAttrXorPeerAddress:
    case stun::kAttrData:
    case stun::kAttrRealm:
    case stun::kAttrNonce:
    case stun::kAttrXorRelayedAddress:
    case stun::kAttrRequestedAddressFamily:
    case stun::kAttrEvenPort:
    case stun::kAttrRequestedTransport:
    case stun::kAttrMessageIntegritySHA256:
    case stun::kAttrPasswordAlgorithm:
    case stun::kAttrUserhash:
    case stun::kAttrXorMappedAddress:
    case stun::kAttrReservationToken:
      return true;
    default:
      return false;
  }
}

stun::Builder ServerState::startReply(const Request& r, Class cls) {
  return stun::Builder(out_, stun::MessageType{r.msg.Type().method, cls}, r.msg.ID());
}

void ServerState::sendReply(const Request& r, stun::Builder& b) {
  // Authenticated requests get authenticated answers (RFC 8489 section
  // 9.2.4); a FINGERPRINT is answered with one (section 14.7).
  if (r.auth != nullptr) b.AddIntegrity(r.auth->key);
  if (r.msg.FingerprintOffset()) b.AddFingerprint();
  auto out = b.Finish();
  if (!out) return;
  (void)config_.listener.conn->WriteTo(*out, r.client);
}

void ServerState::replyError(const Request& r, int code) {
  stun::Builder b = startReply(r, Class::kErrorResponse);
  b.AddErrorCode(code, reasonPhrase(code));
  sendReply(r, b);
}

void ServerState::replyChallenge(const Request& r, int code) {
  const Nonce nonce = nonces_.Issue(r.client, r.now);
  stun::Builder b = startReply(r, Class::kErrorResponse);
  b.AddErrorCode(code, reasonPhrase(code));
  b.AddText(stun::kAttrRealm, config_.realm);
  b.AddText(stun::kAttrNonce, std::string_view(nonce.data(), nonce.size()));
  // The challenge itself carries no integrity: the request did not prove a key.
  Request unauthenticated{r.msg, r.client, r.now};
  sendReply(unauthenticated, b);
}

bool ServerState::refuseUnknown(const Request& r) {
  std::array<uint16_t, 16> unknown;
  const size_t n = unknownAttributes(r.msg, unknown);
  if (n == 0) return false;
  stun::Builder b = startReply(r, Class::kErrorResponse);
  b.AddErrorCode(420, reasonPhrase(420));
  b.AddUnknownAttributes(std::span(unknown.data(), n));
  sendReply(r, b);
  return true;
}

void ServerState::handleRequest(const stun::Message& m, const UDPAddr& source, MonoTime now) {
  Request r{m, source, now};
  switch (m.Type().method) {
    case Method::kBinding:
      return handleBinding(r);
    case Method::kAllocate:
    case Method::kRefresh:
    case Method::kCreatePermission:
    case Method::kChannelBind:
      break;
    default:
      return replyError(r, 400);
  }

  const auto grant = authenticate(r);
  if (!grant) return;
  r.auth = &*grant;

  // Once authenticated, unknown comprehension-required attributes are
  // refused with the list of them (RFC 8489 section 6.3.1).
  if (refuseUnknown(r)) return;

  switch (m.Type().method) {
    case Method::kAllocate: return handleAllocate(r);
    case Method::kRefresh: return handleRefresh(r);
    case Method::kCreatePermission: return handleCreatePermission(r);
    default: return handleChannelBind(r);
  }
}

std::optional<AuthGrant> ServerState::authenticate(const Request& r) {
  const stun::Message& m = r.msg;
  auto text = [&m](uint16_t type, size_t max) -> std::optional<std::string_view> {
    auto v = stun::Get(m, type, [max](std::span<const uint8_t> value) { return stun::DecodeText(value, max); });
    return v ? std::optional(*v) : std::nullopt;
  };
  // RFC 8489 section 9.2.4, in its order.
  // No MESSAGE-INTEGRITY: the challenge.
  if (!m.IntegrityOffset()) {
    replyChallenge(r, 401);
    return std::nullopt;
  }
  // USERNAME, REALM and NONCE must all be there, within their bounds.
  const auto username = text(stun::kAttrUsername, stun::kMaxUsernameBytes);
  const auto realm = text(stun::kAttrRealm, stun::kMaxTextBytes);
  const auto nonce = text(stun::kAttrNonce, stun::kMaxTextBytes);
  if (!username || !realm || !nonce) {
    replyError(r, 400);
    return std::nullopt;
  }
  // The realm is ours and the user is known.
  std::optional<AuthGrant> grant;
  if (*realm == config_.realm) grant = config_.authHandler(*username, *realm, r.client);
  if (!grant) {
    replyChallenge(r, 401);
    return std::nullopt;
  }
  // The integrity holds under the user's key (compared in constant time).
  if (!stun::CheckIntegrity(m, grant->key)) {
    replyChallenge(r, 401);
    return std::nullopt;
  }
  // The nonce is one of ours, for this client, and current.
  if (!nonces_.IsValid(*nonce, r.client, r.now)) {
    replyChallenge(r, 438);
    return std::nullopt;
  }
  return grant;
}

void ServerState::handleBinding(const Request& r) {
  if (refuseUnknown(r)) return;
  stun::Builder b = startReply(r, Class::kSuccessResponse);
  b.AddXorAddress(stun::kAttrXorMappedAddress, r.client);
  sendReply(r, b);
}

std::shared_ptr<Allocation> ServerState::ownedAllocation(const Request& r) {
  auto a = findAllocation(r.client);
  if (!a) {
    replyError(r, 437);
    return nullptr;
  }
  // Requests on an allocation come from the user that made it (RFC 8656
  // section 5).
  if (a->Identity() != r.auth->identity) {
    replyError(r, 441);
    return nullptr;
  }
  return a;
}

namespace {

// The lifetime asked for, bounded as RFC 8656 sections 7.2 and 7.3 say:
// the requested value capped at the maximum, but never below the default;
// zero (meaning "delete" in a Refresh) stays zero.
Result<MonoClock::duration> desiredLifetime(const stun::Message& m, const Lifetimes& lt) {
  const auto attr = m.Find(stun::kAttrLifetime);
  if (!attr) return lt.allocationDefault;
  auto secs = stun::DecodeLifetime(attr->value);
  if (!secs) return Fail(secs.error());
  if (*secs == 0) return MonoClock::duration::zero();
  const MonoClock::duration want = std::chrono::seconds(*secs);
  return std::max(std::min(want, lt.allocationMax), lt.allocationDefault);
}

}  // namespace

void ServerState::replySuccessfulAllocate(const Request& r, const Allocation& a) {
  stun::Builder b = startReply(r, Class::kSuccessResponse);
  b.AddXorAddress(stun::kAttrXorRelayedAddress, a.Relay().relayed);
  b.AddUint32(stun::kAttrLifetime, seconds(a.Expires() - r.now));
  b.AddXorAddress(stun::kAttrXorMappedAddress, r.client);
  sendReply(r, b);
}

void ServerState::handleAllocate(const Request& r) {
  const stun::Message& m = r.msg;
  // RFC 8656 section 7.2, in its order.
  // One allocation per 5-tuple; a retransmitted request gets its answer again.
  if (auto existing = findAllocation(r.client)) {
    if (existing->AllocateID() == m.ID() && existing->Identity() == r.auth->identity) {
      return replySuccessfulAllocate(r, *existing);
    }
    return replyError(r, 437);
  }
  // REQUESTED-TRANSPORT: present, well formed, UDP.
  auto transport = stun::Get(m, stun::kAttrRequestedTransport, stun::DecodeRequestedTransport);
  if (!transport) return replyError(r, 400);
  if (*transport != stun::kProtocolUDP) return replyError(r, 442);
  // RESERVATION-TOKEN excludes EVEN-PORT and REQUESTED-ADDRESS-FAMILY, and
  // REQUESTED- excludes ADDITIONAL-ADDRESS-FAMILY.
  const auto token = m.Find(stun::kAttrReservationToken);
  const auto evenPort = m.Find(stun::kAttrEvenPort);
  const auto family = m.Find(stun::kAttrRequestedAddressFamily);
  if (token && (evenPort || family)) return replyError(r, 400);
  if (family && m.Has(stun::kAttrAdditionalAddressFamily)) return replyError(r, 400);
  // This server hands out no reservation tokens, so none is valid, and it
  // keeps no port for later: a reservation is beyond its capacity. An even
  // port alone is the generator's to give.
  if (token) return replyError(r, 508);
  if (evenPort) {
    auto reserve = stun::DecodeEvenPort(evenPort->value);
    if (!reserve) return replyError(r, 400);
    if (*reserve) return replyError(r, 508);
  }
  // The family asked for, IPv4 by default.
  std::string_view network = "udp4";
  if (family) {
    auto f = stun::DecodeAddressFamily(family->value);
    if (!f) return replyError(r, 400);
    if (*f == stun::kFamilyIPv6) {
      network = "udp6";
    } else if (*f != stun::kFamilyIPv4) {
      return replyError(r, 440);
    }
  }
  auto lifetime = desiredLifetime(m, lifetimes_);
  if (!lifetime) return replyError(r, 400);
  // A LIFETIME of zero asks nothing of an Allocate: the default applies.
  if (*lifetime == MonoClock::duration::zero()) *lifetime = lifetimes_.allocationDefault;

  RelayAddressGenerator& generator = *config_.listener.relayAddressGenerator;
  auto relay = evenPort ? generator.AllocateEvenPacketConn(network) : generator.AllocatePacketConn(network, 0);
  if (!relay) return replyError(r, Is(relay.error(), ErrAddressFamilyNotSupported()) ? 440 : 508);
  // A generator that breaks its promise loses the socket it gave.
  if (!relay->conn || !relay->relayed.ip.IsValid() || (evenPort && relay->relayed.port % 2 != 0)) {
    if (relay->conn) (void)relay->conn->Close();
    return replyError(r, 508);
  }
  auto a = std::make_shared<Allocation>(
      Allocation::Fixed{r.client, std::move(*relay), r.auth->identity, m.ID()}, r.now + *lifetime);
  if (!addAllocation(a)) {
    (void)a->Relay().conn->Close();
    return replyError(r, 508);
  }
  replySuccessfulAllocate(r, *a);
}

void ServerState::handleRefresh(const Request& r) {
  auto a = ownedAllocation(r);
  if (!a) return;
  // RFC 8656 section 7.3: a family that is not the allocation's is 443.
  if (const auto family = r.msg.Find(stun::kAttrRequestedAddressFamily)) {
    auto f = stun::DecodeAddressFamily(family->value);
    if (!f) return replyError(r, 400);
    if ((*f == stun::kFamilyIPv4) != a->IsIPv4()) return replyError(r, 443);
  }
  auto lifetime = desiredLifetime(r.msg, lifetimes_);
  if (!lifetime) return replyError(r, 400);
  if (*lifetime == MonoClock::duration::zero()) {
    endAllocation(a);
  } else {
    a->Refresh(r.now + *lifetime);
    noteExpiry(r.now + *lifetime);
  }
  stun::Builder b = startReply(r, Class::kSuccessResponse);
  b.AddUint32(stun::kAttrLifetime, seconds(*lifetime));
  sendReply(r, b);
}

void ServerState::handleCreatePermission(const Request& r) {
  auto a = ownedAllocation(r);
  if (!a) return;
  const PermissionHandler& allowed = config_.listener.permissionHandler;
  // RFC 8656 section 9.2: every XOR-PEER-ADDRESS well formed and of the
  // allocation's family, at least one, each allowed by policy; otherwise
  // none is installed. Two passes, so nothing is installed before all pass.
  size_t peers = 0;
  for (const Attribute& attr : r.msg) {
    if (attr.type != stun::kAttrXorPeerAddress) continue;
    auto peer = stun::DecodeXorAddress(attr.value, r.msg.ID());
    if (!peer) return replyError(r, 400);
    if (!sameFamily(peer->ip, *a)) return replyError(r, 443);
    ++peers;
  }
  if (peers == 0) return replyError(r, 400);
  for (const Attribute& attr : r.msg) {
    if (attr.type != stun::kAttrXorPeerAddress) continue;
    const UDPAddr peer = stun::DecodeXorAddress(attr.value, r.msg.ID()).value();
    if (allowed && !allowed(r.client, peer.ip)) return replyError(r, 403);
  }
  for (const Attribute& attr : r.msg) {
    if (attr.type != stun::kAttrXorPeerAddress) continue;
    const UDPAddr peer = stun::DecodeXorAddress(attr.value, r.msg.ID()).value();
    if (!a->Permit(peer.ip, r.now + lifetimes_.permission)) return replyError(r, 508);
  }
  stun::Builder b = startReply(r, Class::kSuccessResponse);
  sendReply(r, b);
}

void ServerState::handleChannelBind(const Request& r) {
  auto a = ownedAllocation(r);
  if (!a) return;
  // RFC 8656 section 11.2, in its order.
  auto number = stun::Get(r.msg, stun::kAttrChannelNumber, stun::DecodeChannelNumber);
  if (!number || !stun::IsChannelNumber(*number, maxChannel())) return replyError(r, 400);
  auto peer = stun::GetXorAddress(r.msg, stun::kAttrXorPeerAddress);
  if (!peer) return replyError(r, 400);
  if (!sameFamily(peer->ip, *a)) return replyError(r, 443);
  const PermissionHandler& allowed = config_.listener.permissionHandler;
  if (allowed && !allowed(r.client, peer->ip)) return replyError(r, 403);
  switch (a->BindChannel(*number, *peer, r.now, r.now + lifetimes_.channel, lifetimes_.channelQuarantine)) {
    case BindOutcome::kBound:
      break;
    case BindOutcome::kConflict:
      return replyError(r, 400);
    case BindOutcome::kFull:
      return replyError(r, 508);
  }
  // A binding installs or refreshes the peer's permission too.
  if (!a->Permit(peer->ip, r.now + lifetimes_.permission)) return replyError(r, 508);
  stun::Builder b = startReply(r, Class::kSuccessResponse);
  sendReply(r, b);
}

}  // namespace orbelune::platform::turn
