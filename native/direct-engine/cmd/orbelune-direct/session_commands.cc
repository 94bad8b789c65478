// Everything that reaches a session from outside its task: the peer's
// descriptors, retires, failure reports, and how sessions end.
#include <optional>
#include <utility>

#include "cmd/orbelune-direct/controller.h"
#include "wire/descriptor.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {

using platform::MutexLock;

namespace {

// The "peerId" and "generation" of a retire or a remote signal: a valid
// identifier and a generation that is not 0.
std::optional<std::pair<std::string, uint64_t>> peerAndGeneration(const LineMessage& msg) {
  std::string peerID;
  uint64_t generation = 0;
  if (!wire::decodeRequired(msg, kMemberPeerID, peerID) || !wire::decodeRequired(msg, kMemberGeneration, generation)) {
    return std::nullopt;
  }
  if (!wire::validIdentifier(peerID) || generation == 0) return std::nullopt;
  return std::pair{std::move(peerID), generation};
}

}  // namespace

bool Controller::handleRemoteSignal(const LineMessage& msg) {
  if (!exactKeys(msg, {kMemberVersion, kMemberType, kMemberToken, kMemberPeerID, kMemberGeneration, kMemberSignal})) {
    return false;
  }
  const auto target = peerAndGeneration(msg);
  if (!target) return false;
  const auto& [peerID, generation] = *target;
  // The descriptor travels as a JSON object; its own strict reader judges it.
  const std::string_view signal = rawValue(msg, kMemberSignal);
  if (signal.size() > wire::kMaxDescriptorBytes) return false;

  auto remote = wire::DecodeSignal(signal, seams_.clock->UnixMillis());
  if (!remote || remote->Generation != generation || remote->From != peerID) return false;

  // A "probe-selected" of the pinned attempt: where the peer reaches us.
  std::shared_ptr<PeerSession> selectedBy;
  platform::UDPAddr seen{};
  {
    // Pinning and delivery are one step.
    MutexLock lock(mu_);
    auto it = peers_.find(peerID);
    if (it == peers_.end()) return false;
    const std::shared_ptr<PeerSession>& session = it->second;
    // The descriptor must be the peer's answer to this very session: its
    // incarnations are ours, swapped.
    if (session->generation() != generation || remote->To != session->localID() ||
        remote->FromIncarnationID != session->toIncarnationID() ||
        remote->ToIncarnationID != session->fromIncarnationID()) {
      return false;
    }
    RemotePin& pin = session->pinLocked(mu_);
    if (pin.remoteSet) {
      if (remote->AttemptToken != pin.remoteToken || remote->Capability != pin.remoteCapability) return false;
    } else {
      // Only a descriptor opens the peer's side.
      if (remote->State != wire::kStateDescriptor) return false;
      pin.remoteToken = remote->AttemptToken;
      pin.remoteCapability = remote->Capability;
      pin.remoteSet = true;
    }
    if (remote->State == wire::kStateDescriptor) {
      // The task takes at most one; a second while the first still waits is
      // refused.
      return session->remote().TryPut(std::move(*remote));
    }
    if (remote->State != wire::kStateRetire) {
      // "probe-selected": its second endpoint is where the peer reaches us.
      if (remote->Endpoints.size() == 2) seen = wire::endpointToUDPAddr(remote->Endpoints[1]);
      selectedBy = session;
    }
  }
  if (selectedBy) {
    if (seen.port != 0) selectedBy->peerSees(seen);
    return true;
  }
  retireSession(peerID, generation);
  return true;
}

bool Controller::handleRetire(const LineMessage& msg) {
  if (!exactKeys(msg, {kMemberVersion, kMemberType, kMemberToken, kMemberPeerID, kMemberGeneration})) return false;
  const auto target = peerAndGeneration(msg);
  if (!target) return false;
  retireSession(target->first, target->second);
  return true;
}

void Controller::retireSession(std::string_view peerID, uint64_t generation) {
  std::shared_ptr<PeerSession> session;
  {
    MutexLock lock(mu_);
    auto it = peers_.find(peerID);
    if (it == peers_.end() || it->second->generation() != generation) return;
    session = std::move(it->second);
    peers_.erase(it);
    session->pinLocked(mu_).retired = true;
  }
  // The retire is written before the session is closed: closing wakes its
  // task, whose late events must follow this one.
  static_cast<void>(emit(
      peerStatusEvent(session->peerID(), session->generation(), kStatusUnavailable,
                      std::string(kReasonGenerationRetired))));
  session->markRetireWritten();
  session->close();
}

void Controller::failSession(const std::shared_ptr<PeerSession>& session, std::string_view reason) {
  bool retired = false;
  {
    MutexLock lock(mu_);
    auto it = peers_.find(session->peerID());
    // A newer session of the same peer stays registered.
    if (it != peers_.end() && it->second == session) {
      peers_.erase(it);
    } else {
      retired = session->pinLocked(mu_).retired;
    }
  }
  session->close();
  const std::string why(reason.size() > kMaxReasonBytes ? kReasonDirectUnavailable : reason);
  // A retire that took the session first writes its event first.
  if (retired) session->awaitRetireWritten();
  static_cast<void>(emit(peerStatusEvent(session->peerID(), session->generation(), kStatusUnavailable, why)));
  static_cast<void>(emit(statusEvent(kStatusUnavailable, why)));
}

}  // namespace orbelune::cmd
