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
    (void)handleProbe(std::span<const uint8_t>(buf.data(), got->n), got->source, platform::UnixMillis());
  }
  if (first) started.Raise();
  readerDone.Raise();
}

Status Engine::checkGenerationAndReplayLocked(const wire::Probe& probe, const std::string& replayKey,
                                              int64_t nowMillis) {
  if (closed_) return Fail(ErrEngineClosed());
  if (probe.Generation != generation_) return Fail(ErrStaleGeneration());
  pruneReplayLocked(nowMillis);
  if (replay_.contains(replayKey)) return Fail(ErrReplayedProbe());
  return Ok();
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
  replay_[key] = replayEntry{probe.ExpiresAt};
  nextExpiry_ = std::min(nextExpiry_, probe.ExpiresAt);
  if (requestNonces_.emplace(probe.Nonce, probe.ExpiresAt).second) recordPeerFlowLocked(source);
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
  replay_[key] = replayEntry{probe.ExpiresAt};
  nextExpiry_ = std::min(nextExpiry_, probe.ExpiresAt);
  pending_.erase(it);
  recordPeerFlowLocked(source);
  // "direct_unavailable" is final: a response that was already read when the
  // attempt failed must not revive it.
  if (!isLiveAttempt(state_.Status)) return Fail(ErrDirectRouteUnavailable());
  auto peer = endpointFromProbeSource(source);
  if (!peer) return Fail(peer.error());
  state_.Status = RouteStatus(kRouteConnected);
  state_.Peer = std::move(*peer);
  state_.Local = local_.Endpoints[probe.LocalIndex];
  state_.Reason = std::string(kReasonBidirectionalProbe);
  notifyWaitersLocked();
  return Ok();
}

bool Engine::AnswerProbeRequest(std::span<const uint8_t> data, const UDPAddr& source, platform::PacketConn& conn) {
  if (data.size() != wire::kProbeSize) return false;
  return AnswerProbeRequest(data, source, conn, platform::UnixMillis());
}

bool Engine::AnswerProbeRequest(std::span<const uint8_t> data, const UDPAddr& source, platform::PacketConn& conn,
                                int64_t nowMillis) {
  if (data.size() != wire::kProbeSize) return false;
  auto probe = wire::DecodeProbe(data, nowMillis);
  if (!probe || probe->Kind != wire::kProbeRequest) return false;
  std::array<uint8_t, wire::kProbeSize> response;
  {
    MutexLock lock(mu_);
    auto accepted = acceptRequestLocked(*probe, source, nowMillis);
    if (!accepted) return false;
    response = *accepted;
  }
  // The caller's socket wrapper may take locks of its own: write without
  // holding the engine's.
  (void)conn.WriteTo(response, source);
  return true;
}

void Engine::recordPeerFlowLocked(const UDPAddr& source) {
  const UDPAddr flow{source.ip.Unmap(), source.port};
  if (std::find(peerFlows_.begin(), peerFlows_.end(), flow) != peerFlows_.end()) return;
  if (peerFlows_.size() == kMaxPeerFlows) peerFlows_.erase(peerFlows_.begin());
  peerFlows_.push_back(flow);
}

bool Engine::IsPeerFlow(const UDPAddr& source) const {
  const UDPAddr flow{source.ip.Unmap(), source.port};
  MutexLock lock(mu_);
  return std::find(peerFlows_.begin(), peerFlows_.end(), flow) != peerFlows_.end();
}

}  // namespace orbelune::engine
