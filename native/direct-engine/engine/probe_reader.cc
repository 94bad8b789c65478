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
    (void)handleProbe(std::span<const uint8_t>(buf.data(), got->n), got->source, clock_->UnixMillis(), conn);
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
  ReplayEntry entry;
  entry.expires = expires;
  if (replay_.emplace(replayKey, std::move(entry)).second) replayByExpiry_.emplace(expires, replayKey);
}

bool Engine::recordRequestLocked(const std::string& replayKey, const wire::Probe& probe, const IPAddr& ip) {
  // Room first: a source IP at its share gives up its own oldest entry; a
  // full table takes the oldest of whichever IP holds the most. Whoever
  // floods the table so only ever pushes out its own requests, and the
  // peer's newest requests stay.
  if (auto own = requestsByIP_.find(ip); own != requestsByIP_.end() && own->second.size() >= kMaxReplayRequestsPerIP) {
    dropOldestRequestLocked(ip);
  } else if (replayRequests_ >= kMaxReplayRequests) {
    dropOldestRequestLocked(requestHolders_.rbegin()->second);
  }
  const int64_t expires = std::min(probe.ExpiresAt, remote_.ExpiresAt);
  ReplayEntry entry;
  entry.expires = expires;
  entry.ip = ip;
  entry.order = ++replayOrder_;
  if (requestNonces_.insert(probe.Nonce).second) entry.firstNonce = probe.Nonce;
  const bool firstOfNonce = entry.firstNonce.has_value();
  replay_.emplace(replayKey, std::move(entry));
  replayByExpiry_.emplace(expires, replayKey);
  ++replayRequests_;
  auto& held = requestsByIP_[ip];
  if (!held.empty()) requestHolders_.erase({held.size(), ip});
  held.emplace(replayOrder_, replayKey);
  requestHolders_.emplace(held.size(), ip);
  return firstOfNonce;
}

void Engine::dropOldestRequestLocked(const IPAddr& ip) {
  eraseReplayLocked(std::string(requestsByIP_.at(ip).begin()->second));
}

void Engine::eraseReplayLocked(const std::string& replayKey) {
  auto it = replay_.find(replayKey);
  if (it == replay_.end()) return;
  const ReplayEntry& entry = it->second;
  replayByExpiry_.erase({entry.expires, replayKey});
  if (entry.order != 0) {
    auto held = requestsByIP_.find(entry.ip);
    requestHolders_.erase({held->second.size(), entry.ip});
    held->second.erase(entry.order);
    if (held->second.empty()) {
      requestsByIP_.erase(held);
    } else {
      requestHolders_.emplace(held->second.size(), entry.ip);
    }
    if (entry.firstNonce) requestNonces_.erase(*entry.firstNonce);
    --replayRequests_;
  }
  replay_.erase(it);
}

Status Engine::handleProbe(std::span<const uint8_t> data, const UDPAddr& source, int64_t nowMillis,
                           const std::shared_ptr<platform::PacketConn>& via) {
  auto probe = wire::DecodeProbe(data, nowMillis);
  if (!probe) return Fail(probe.error());
  MutexLock lock(mu_);
  if (probe->Kind == wire::kProbeRequest) {
    bool proved = false;
    auto response = acceptRequestLocked(*probe, source, nowMillis, &proved);
    if (!response) return Fail(response.error());
    // Answered under the lock, to the address the request came from.
    auto written = via->WriteTo(*response, source);
    // A copy of a request replayed from elsewhere proves nothing and
    // triggers nothing.
    if (proved) sendTriggeredRequestLocked(*probe, source, nowMillis, *via);
    return written;
  }
  return acceptResponseLocked(*probe, source, nowMillis, via);
}

Result<std::array<uint8_t, wire::kProbeSize>> Engine::acceptRequestLocked(const wire::Probe& probe,
                                                                         const UDPAddr& source,
                                                                         int64_t nowMillis, bool* proved) {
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
  // Only the first source of a nonce proves anything: a copy replayed from
  // elsewhere is answered (the replay table is per source) but proves no
  // flow and no IP.
  const bool first = recordRequestLocked(key, probe, source.ip.Unmap());
  if (first) {
    recordPeerFlowLocked(source, nowMillis);
    proveIPLocked(source, nowMillis);
  }
  if (proved != nullptr) *proved = first;
  wire::Probe response = probe;
  response.Kind = wire::kProbeReply;
  response.Capability = localCap_;
  return response.MarshalBinary(nowMillis);
}

Status Engine::acceptResponseLocked(const wire::Probe& probe, const UDPAddr& source, int64_t nowMillis,
                                    const std::shared_ptr<platform::PacketConn>& via) {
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
    heldResponses_.push_back(HeldResponse{source, probe.LocalIndex, via});
    return Fail(ErrResponseHeld());
  }
  return selectRouteLocked(source, probe.LocalIndex, nowMillis, via);
}

Status Engine::selectRouteLocked(const UDPAddr& source, uint8_t localIndex, int64_t nowMillis,
                                 const std::shared_ptr<platform::PacketConn>& via) {
  auto peer = endpointFromProbeSource(source);
  if (!peer) return Fail(peer.error());
  recordPeerFlowLocked(source, nowMillis);
  // The route runs on the socket its answer came through; a search's other
  // sockets are done.
  selectedConn_ = via == conn_ ? nullptr : via;
  closeSpraySocketsLocked(via.get());
  state_.LocalAddr = via->LocalAddr().String();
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
  (void)selectRouteLocked(response.source, response.localIndex, nowMillis, response.via);
}

void Engine::sendTriggeredRequestLocked(const wire::Probe& request, const UDPAddr& source, int64_t nowMillis,
                                        platform::PacketConn& via) {
  // The peer's request got through, so a request of ours straight back to
  // where it came from passes the mappings its NAT just opened, where the
  // train's earlier requests may have met a closed one or never aimed (a
  // NAT that maps every destination apart). Its answer selects the flow,
  // whose IP the request has already proved. Only while probing: once a
  // response selected a pair, or after the hand-off, the train is over.
  if (handedOff_ || state_.Status != kRouteProbing) return;
  // Nowhere the train would not aim either: the request's checks already
  // refused unspecified and multicast sources and port 0, and the system
  // refuses broadcast addresses other than this one to a socket that did
  // not ask for them.
  const UDPAddr flow{source.ip.Unmap(), source.port};
  if (flow.ip == IPAddr::V4(255, 255, 255, 255)) return;
  // One per source, a few sources per attempt: whoever can make valid
  // requests can aim no more than that at a source address it forges.
  if (triggeredSources_.size() >= kMaxTriggeredSources ||
      std::find(triggeredSources_.begin(), triggeredSources_.end(), flow) != triggeredSources_.end()) {
    return;
  }
  if (pending_.size() >= kMaxPendingProbes + kMaxTriggeredSources + sprayPending_) return;
  // Our request names the endpoint the peer's request reached as ours and
  // the one it came from as the peer's, as a response repeats them.
  auto packet = bookExtraRequestLocked(request.RemoteIndex, request.LocalIndex, nowMillis);
  if (!packet) return;
  triggeredSources_.push_back(flow);
  (void)via.WriteTo(*packet, source);
}

platform::Result<std::array<uint8_t, wire::kProbeSize>> Engine::bookExtraRequestLocked(uint8_t localIndex,
                                                                                     uint8_t remoteIndex,
                                                                                     int64_t nowMillis) {
  auto probe = wire::newProbe(wire::kProbeRequest, generation_, remote_.ExpiresAt, remoteCap_);
  if (!probe) return Fail(probe.error());
  probe->LocalIndex = localIndex;
  probe->RemoteIndex = remoteIndex;
  auto packet = probe->MarshalBinary(nowMillis);
  if (!packet) return Fail(packet.error());
  pending_[probe->Nonce] = PendingProbe{localIndex, remoteIndex, probe->ExpiresAt};
  pendingByExpiry_.emplace(probe->ExpiresAt, probe->Nonce);
  return *packet;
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
