// Probe reception: the reader task, the judgement of every received
// datagram, and route selection on an accepted response.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/constant_time.h"

namespace orbelune::engine {

using platform::Fail;
using platform::MutexLock;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::IPAddr;
using platform::UDPAddr;

namespace {

// One buffer per reader, reused for every read. A probe is 68 bytes; a
// larger datagram arrives truncated and the decoder refuses it by size.
constexpr size_t kReadBufferSize = 2048;

bool isLiveAttempt(const RouteStatus& status) { return status == kRouteProbing || status == kRouteConnected; }

}  // namespace

std::string probeReplayKey(uint8_t kind, std::span<const uint8_t, wire::kProbeNonceSize> nonce,
                           const UDPAddr& source) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = std::to_string(kind);
  key.reserve(key.size() + 2 + 2 * nonce.size() + 48);
  key.push_back(':');
  for (uint8_t b : nonce) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  key.push_back(':');
  key.append(source.String());
  return key;
}

bool isRequestReplayKey(std::string_view key) { return key.starts_with("1:"); }

bool validProbeSource(const UDPAddr& source) {
  return source.ip.IsValid() && source.port > 0 && !source.ip.IsUnspecified() && !source.ip.IsMulticast();
}

Result<wire::Endpoint> endpointFromProbeSource(const UDPAddr& source) {
  if (!validProbeSource(source)) return Fail(ErrProbeFromWrongPeer());
  // Classified by the form the socket reports: a dual-stack socket reports
  // IPv4 peers as IPv4-mapped IPv6, which is neither public IPv4 nor global
  // IPv6 and so stays "host".
  std::string_view type;
  if (source.ip.Is4()) {
    type = wire::isPublicIPv4(source.ip) ? wire::kEndpointSrflx : wire::kEndpointHost;
  } else if (source.ip.Is6()) {
    type = wire::isGlobalV6(source.ip) ? wire::kEndpointGlobalV6 : wire::kEndpointHost;
  } else {
    return Fail(ErrProbeFromWrongPeer());
  }
  if (type == wire::kEndpointHost && source.ip.Is6() && !source.ip.Is4In6()) {
    // normalizeEndpoint turns every non-IPv4 "host" into "global-v6", which
    // a link-local, unique-local, loopback or documentation IPv6 peer then
    // fails; such a peer answered both ways all the same, so it is kept as
    // the "host" it is.
    wire::Endpoint ep{.Type = std::string(wire::kEndpointHost),
                      .Address = source.ip.String(),
                      .Port = source.port,
                      .Transport = std::string(wire::kTransportUDP),
                      .MappingProtocol = ""};
    if (auto st = ep.validate(); !st) return Fail(st.error());
    return ep;
  }
  return wire::normalizeEndpoint(source, type, "");
}

void Engine::readLoop(platform::Signal readerDone, platform::Signal started) {
  std::vector<uint8_t> buf(kReadBufferSize);
  bool first = true;
  for (;;) {
    std::shared_ptr<platform::PacketConn> conn;
    {
      MutexLock lock(mu_);
      if (closed_ || handedOff_ || !isLiveAttempt(state_.Status)) break;
      conn = conn_;
    }
    if (first) {
      started.Raise();  // just before the first read
      first = false;
    }
    auto got = conn->ReadFrom(buf);
    if (!got) {
      // A deadline set to wake us (hand-off, failed attempt) or a closed
      // socket. Only a failure nobody asked for ends a live attempt.
      MutexLock lock(mu_);
      if (!closed_ && !handedOff_ && isLiveAttempt(state_.Status)) {
        state_.Status = RouteStatus(kRouteUnavailable);
        state_.Reason = std::string(kReasonSocketClosed);
        notifyWaitersLocked();
      }
      break;
    }
    (void)handleProbe(std::span<const uint8_t>(buf.data(), got->n), got->source, clock_->UnixMillis());
  }
  if (first) started.Raise();
  readerDone.Raise();
}

Status Engine::checkGenerationAndReplayLocked(const wire::Probe& probe, const std::string& replayKey,
                                              int64_t nowMillis) {
  if (closed_) return Fail(ErrEngineClosed());
  if (probe.Generation != generation_) return Fail(ErrStaleGeneration());
  // Replay entries live no longer than the peer's descriptor, so nothing
  // that comes later can be told from a replay.
  if (remote_.ExpiresAt <= nowMillis) return Fail(ErrProbeFromWrongPeer());
  pruneReplayLocked(nowMillis);
  if (replay_.contains(replayKey)) return Fail(ErrReplayedProbe());
  return Ok();
}

void Engine::recordReplayLocked(const std::string& replayKey, int64_t probeExpiresAt) {
  const int64_t expires = std::min(probeExpiresAt, remote_.ExpiresAt);
  auto [it, added] = replay_.emplace(replayKey, ReplayEntry{expires});
  if (!added) return;
  replayByExpiry_.emplace(expires, replayKey);
  if (isRequestReplayKey(replayKey)) ++replayRequests_;
}

Status Engine::handleProbe(std::span<const uint8_t> data, const UDPAddr& source, int64_t nowMillis) {
  auto probe = wire::DecodeProbe(data, nowMillis);
  if (!probe) return Fail(probe.error());
  MutexLock lock(mu_);
  if (probe->Kind == wire::kProbeRequest) {
    auto response = acceptRequestLocked(*probe, source, nowMillis);
    if (!response) return Fail(response.error());
    // Answered under the lock, to the address the request came from.
    return conn_->WriteTo(*response, source);
  }
  return acceptResponseLocked(*probe, source, nowMillis);
}

Result<std::array<uint8_t, wire::kProbeSize>> Engine::acceptRequestLocked(const wire::Probe& probe,
                                                                         const UDPAddr& source,
                                                                         int64_t nowMillis) {
  const std::string key = probeReplayKey(probe.Kind, probe.Nonce, source);
  if (auto st = checkGenerationAndReplayLocked(probe, key, nowMillis); !st) return Fail(st.error());
  // In a request LocalIndex names the sender's endpoint (our remote list)
  // and RemoteIndex ours.
  if (probe.LocalIndex >= remote_.Endpoints.size() || probe.RemoteIndex >= local_.Endpoints.size() ||
      !validProbeSource(source)) {
    return Fail(ErrProbeFromWrongPeer());
  }
  // A request must prove knowledge of the capability we published.
  if (!platform::ConstantTimeEqual(localCap_, probe.Capability)) return Fail(ErrProbeFromWrongPeer());
  // Whoever knows the capability could otherwise grow the table without
  // end; the peer's own train never comes near the bound.
  if (replayRequests_ >= kMaxReplayRequests) return Fail(ErrReplayTableFull());
  recordReplayLocked(key, probe.ExpiresAt);
  // Only the first source of a nonce proves anything: a copy replayed from
  // elsewhere is answered (the replay table is per source) but proves no
  // flow and no IP.
  if (requestNonces_.emplace(probe.Nonce, probe.ExpiresAt).second) {
    requestNoncesByExpiry_.emplace(std::min(probe.ExpiresAt, remote_.ExpiresAt), probe.Nonce);
    recordPeerFlowLocked(source, nowMillis);
    proveIPLocked(source, nowMillis);
  }
  wire::Probe response = probe;
  response.Kind = wire::kProbeReply;
  response.Capability = localCap_;
  return response.MarshalBinary(nowMillis);
}

Status Engine::acceptResponseLocked(const wire::Probe& probe, const UDPAddr& source, int64_t nowMillis) {
  const std::string key = probeReplayKey(probe.Kind, probe.Nonce, source);
  if (auto st = checkGenerationAndReplayLocked(probe, key, nowMillis); !st) return st;
  // The source is not compared with the address probed: an answer through
  // another NAT mapping or interface of the peer still proves a working
  // path, and the observed address becomes the route's peer.
  auto it = pending_.find(probe.Nonce);
  if (it == pending_.end() || !validProbeSource(source) || it->second.expires < nowMillis ||
      it->second.localIndex != probe.LocalIndex || it->second.remoteIndex != probe.RemoteIndex ||
      probe.LocalIndex >= local_.Endpoints.size()) {
    return Fail(ErrProbeFromWrongPeer());
  }
  if (!platform::ConstantTimeEqual(remoteCap_, probe.Capability)) return Fail(ErrProbeFromWrongPeer());
  recordReplayLocked(key, probe.ExpiresAt);
  pending_.erase(it);
  // "direct_unavailable" is final: a response that was already read when the
  // attempt failed must not revive it.
  if (!isLiveAttempt(state_.Status)) return Fail(ErrDirectRouteUnavailable());
  // The peer's capability that this response carries is in every request
  // we sent, whoever received it; only our own capability, which a request
  // from this IP must carry, tells the peer from a device that answered for
  // it. Until such a request comes, the response waits.
  if (!isProvenIPLocked(source.ip.Unmap())) {
    const IPAddr ip = source.ip.Unmap();
    std::erase_if(heldResponses_, [&](const HeldResponse& h) { return h.source.ip.Unmap() == ip; });
    if (heldResponses_.size() == kMaxHeldResponses) heldResponses_.erase(heldResponses_.begin());
    heldResponses_.push_back(HeldResponse{source, probe.LocalIndex});
    return Fail(ErrResponseHeld());
  }
  return selectRouteLocked(source, probe.LocalIndex, nowMillis);
}

Status Engine::selectRouteLocked(const UDPAddr& source, uint8_t localIndex, int64_t nowMillis) {
  auto peer = endpointFromProbeSource(source);
  if (!peer) return Fail(peer.error());
  recordPeerFlowLocked(source, nowMillis);
  state_.Status = RouteStatus(kRouteConnected);
  state_.Peer = std::move(*peer);
  state_.Local = local_.Endpoints[localIndex];
  state_.Reason = std::string(kReasonBidirectionalProbe);
  notifyWaitersLocked();
  return Ok();
}

bool Engine::isProvenIPLocked(const IPAddr& ip) const {
  return std::find(provenIPs_.begin(), provenIPs_.end(), ip) != provenIPs_.end();
}

void Engine::proveIPLocked(const UDPAddr& source, int64_t nowMillis) {
  const IPAddr ip = source.ip.Unmap();
  if (!isProvenIPLocked(ip)) {
    if (provenIPs_.size() == kMaxProvenIPs) provenIPs_.erase(provenIPs_.begin());
    provenIPs_.push_back(ip);
  }
  // The route is the engine's to change only until the hand-off.
  auto held = std::find_if(heldResponses_.begin(), heldResponses_.end(),
                           [&](const HeldResponse& h) { return h.source.ip.Unmap() == ip; });
  if (held == heldResponses_.end()) return;
  const HeldResponse response = *held;
  heldResponses_.erase(held);
  if (handedOff_ || !isLiveAttempt(state_.Status)) return;
  (void)selectRouteLocked(response.source, response.localIndex, nowMillis);
}

bool Engine::AnswerProbeRequest(std::span<const uint8_t> data, const UDPAddr& source, platform::PacketConn& conn) {
  // Everything of another size is relay payload: one comparison.
  if (data.size() != wire::kProbeSize) return false;
  const int64_t nowMillis = clock_->UnixMillis();
  auto probe = wire::DecodeProbe(data, nowMillis);
  if (!probe || probe->Kind != wire::kProbeRequest) return false;
  std::array<uint8_t, wire::kProbeSize> response;
  {
    MutexLock lock(mu_);
    auto accepted = acceptRequestLocked(*probe, source, nowMillis);
    if (!accepted) return false;
    response = *accepted;
  }
  // The caller's socket may take locks of its own: write without holding
  // the engine's.
  (void)conn.WriteTo(response, source);
  return true;
}

void Engine::recordPeerFlowLocked(const UDPAddr& source, int64_t nowMillis) {
  const UDPAddr flow{source.ip.Unmap(), source.port};
  // A fresh proof moves the flow to the newest place.
  std::erase_if(peerFlows_, [&](const PeerFlow& f) { return f.addr == flow; });
  if (peerFlows_.size() == kMaxPeerFlows) peerFlows_.erase(peerFlows_.begin());
  peerFlows_.push_back(PeerFlow{flow, nowMillis});
}

bool Engine::IsPeerFlow(const UDPAddr& source, platform::Millis maxAge) const {
  const UDPAddr flow{source.ip.Unmap(), source.port};
  const int64_t nowMillis = clock_->UnixMillis();
  MutexLock lock(mu_);
  return std::any_of(peerFlows_.begin(), peerFlows_.end(), [&](const PeerFlow& f) {
    return f.addr == flow && nowMillis - f.provedAt < maxAge.count();
  });
}

}  // namespace orbelune::engine
