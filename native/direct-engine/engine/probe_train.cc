// The probe attempt: StartProbe and the train of authenticated requests over
// every candidate pair.
#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"

namespace orbelune::engine {

using platform::Error;
using platform::Fail;
using platform::MutexLock;
using platform::Ok;
using platform::Status;

namespace {

constexpr int kBursts = 16;
// The first burst leaves soon after the reader is up; the next four follow
// quickly (most pairs that work answer within the first 420 ms), the rest
// keep a sparse train alive for NATs that open late.
constexpr platform::Millis kFirstBurstDelay{20};
constexpr platform::Millis kDenseGap{100};
constexpr platform::Millis kSparseGap{1500};
constexpr platform::Millis kFinalWait{3000};
constexpr int kLastDenseBurst = 3;
// How long StartProbe waits for the reader to reach its first read, so that
// the first answers are not lost to a reader that is not yet reading.
constexpr auto kReaderStartWait = std::chrono::milliseconds(100);

// Raises a completion signal on every way out of a task.
class RaiseOnExit {
 public:
  explicit RaiseOnExit(platform::Signal signal) : signal_(std::move(signal)) {}
  ~RaiseOnExit() { signal_.Raise(); }
  RaiseOnExit(const RaiseOnExit&) = delete;
  RaiseOnExit& operator=(const RaiseOnExit&) = delete;

 private:
  platform::Signal signal_;
};

}  // namespace

platform::Millis probeGapAfter(int burst) {
  if (burst >= kBursts - 1) return kFinalWait;
  return burst <= kLastDenseBurst ? kDenseGap : kSparseGap;
}

platform::Millis probeBurstOffset(int burst) {
  platform::Millis at = kFirstBurstDelay;
  for (int i = 0; i < burst; ++i) at += probeGapAfter(i);
  return at;
}

void Engine::clearAttemptTablesLocked() {
  pending_.clear();
  replay_.clear();
  replayByExpiry_.clear();
  replayRequests_ = 0;
  requestsByIP_.clear();
  requestHolders_.clear();
  requestNonces_.clear();
  pendingByExpiry_.clear();
  triggeredSources_.clear();
  selectedConn_.reset();
  sprayPending_ = 0;
  peerFlows_.clear();
  provenIPs_.clear();
  heldResponses_.clear();
}

Status Engine::startProbeChecksLocked(const wire::Descriptor& remote) const {
  if (closed_) return Fail(ErrEngineClosed());
  if (handedOff_ || state_.Status != kRouteIdle) return Fail(ErrEngineBusy());
  if (remote.Generation != generation_) return Fail(ErrStaleGeneration());
  return Ok();
}

Status Engine::StartProbe(int64_t nowMillis, const wire::Descriptor& remote) {
  if (auto st = remote.validate(nowMillis, /*requireType=*/false); !st) return st;
  if (remote.State != wire::kStateDescriptor) return Fail(ErrOnlyDescriptorStarts());
  auto cap = wire::capabilityBytes(remote.Capability);
  if (!cap) return Fail(cap.error());
  {
    MutexLock lock(mu_);
    if (auto st = startProbeChecksLocked(remote); !st) return st;
  }
  // Discovery may have left a deadline behind; the reader must block.
  if (auto st = conn_->SetReadDeadline(std::nullopt); !st) {
    return Fail(Error::Wrap("native-direct: reset probe socket deadline: %w", st.error()));
  }
  std::vector<wire::Endpoint> remoteEndpoints;
  {
    MutexLock lock(mu_);
    // Another task may have started, closed or taken the engine meanwhile.
    if (auto st = startProbeChecksLocked(remote); !st) return st;
    remote_ = remote;
    remoteCap_ = *cap;
    clearAttemptTablesLocked();
    state_ = RouteState{};
    state_.Status = RouteStatus(kRouteProbing);
    state_.Generation = generation_;
    state_.LocalAddr = conn_->LocalAddr().String();
    readerDone_ = platform::Signal();
    probeDone_ = std::make_shared<platform::Signal>();
    remoteEndpoints = remote_.Endpoints;
    sprayRole_ = portSpray_ ? DecideSprayRole(OwnNatKind(stunObservations_), PeerNatKind(remote_.Endpoints))
                            : SprayRole::kNone;
  }
  return startTasks(std::move(remoteEndpoints));
}

Status Engine::startTasks(std::vector<wire::Endpoint> remoteEndpoints) {
  platform::Signal started;
  try {
    MutexLock lock(mu_);
    readerTask_ = std::thread([this, done = *readerDone_, started] { readLoop(done, started); });
  } catch (const std::system_error& e) {
    failAttempt(kReasonProbeTimeout);
    return Fail(Error::New(std::string("native-direct: start probe reader: ") + e.what()));
  }
  // Neither outcome is an error: a slow reader only risks the first answers.
  (void)started.WaitFor(kReaderStartWait);
  try {
    MutexLock lock(mu_);
    trainTask_ = std::thread([this, done = probeDone_, endpoints = std::move(remoteEndpoints)]() mutable {
      probeTrain(std::move(done), std::move(endpoints));
    });
    if (sprayRole_ != SprayRole::kNone) {
      sprayTask_ = std::thread([this, done = probeDone_, role = sprayRole_] { sprayTask(done, role); });
    }
  } catch (const std::system_error& e) {
    failAttempt(kReasonProbeTimeout);
    return Fail(Error::New(std::string("native-direct: start probe train: ") + e.what()));
  }
  return Ok();
}

void Engine::probeTrain(std::shared_ptr<platform::Signal> done, std::vector<wire::Endpoint> remoteEndpoints) {
  RaiseOnExit raise(*done);
  // Sleep ends early only when the engine closes; the burst test then ends
  // the train quietly.
  (void)clock_->Sleep(closeCtx_, kFirstBurstDelay);
  for (int burst = 0; burst < kBursts; ++burst) {
    int64_t nowMillis = 0;
    int64_t expiryMillis = 0;
    uint64_t generation = 0;
    Capability capability{};
    std::vector<wire::Endpoint> locals;
    {
      MutexLock lock(mu_);
      if (closed_ || state_.Status != kRouteProbing || probeDone_ != done) return;
      nowMillis = clock_->UnixMillis();
      expiryMillis = remote_.ExpiresAt;
      capability = remoteCap_;
      locals = local_.Endpoints;
      generation = generation_;
    }
    if (nowMillis > expiryMillis) {
      failAttempt(kReasonDescriptorExpired);
      return;
    }
    // Local-major: every local endpoint index against every remote endpoint.
    // The lists hold at most 16 entries each, so the indices fit a byte.
    for (size_t j = 0; j < locals.size(); ++j) {
      for (size_t k = 0; k < remoteEndpoints.size(); ++k) {
        (void)sendProbe(static_cast<uint8_t>(j), static_cast<uint8_t>(k), generation, expiryMillis,
                        remoteEndpoints[k], capability, clock_->UnixMillis());
      }
    }
    if (!clock_->Sleep(closeCtx_, probeGapAfter(burst))) return;
    if (burst == kBursts - 1) failAttempt(kReasonProbeTimeout);
  }
}

Status Engine::sendProbe(uint8_t localIndex, uint8_t remoteIndex, uint64_t generation, int64_t expiryMillis,
                         const wire::Endpoint& endpoint, const Capability& capability, int64_t nowMillis) {
  auto probe = wire::newProbe(wire::kProbeRequest, generation, expiryMillis, capability);
  if (!probe) return Fail(probe.error());
  probe->LocalIndex = localIndex;
  probe->RemoteIndex = remoteIndex;
  auto packet = probe->MarshalBinary(nowMillis);
  if (!packet) return Fail(packet.error());
  const platform::UDPAddr dest = wire::endpointToUDPAddr(endpoint);
  {
    MutexLock lock(mu_);
    if (closed_ || state_.Status != kRouteProbing) return Fail(ErrEngineClosed());
    pruneReplayLocked(nowMillis);
    // Triggered and search requests come on top of the train's.
    if (pending_.size() >= kMaxPendingProbes + triggeredSources_.size() + sprayPending_) {
      return Fail(ErrProbeTrainFull());
    }
    pending_[probe->Nonce] = PendingProbe{localIndex, remoteIndex, probe->ExpiresAt};
    pendingByExpiry_.emplace(probe->ExpiresAt, probe->Nonce);
  }
  // Written outside the lock: the reader answers requests on the same socket
  // meanwhile.
  if (auto st = conn_->WriteTo(*packet, dest); !st) {
    MutexLock lock(mu_);
    pending_.erase(probe->Nonce);
    return st;
  }
  return Ok();
}

void Engine::failAttempt(std::string_view reason) {
  MutexLock lock(mu_);
  // An attempt that connected or already failed is left alone.
  if (closed_ || state_.Status != kRouteProbing) return;
  state_.Status = RouteStatus(kRouteUnavailable);
  state_.Reason = std::string(reason);
  // The reader's blocking read returns at once and the reader ends; so
  // does a search's.
  (void)conn_->SetReadDeadline(platform::MonoClock::now());
  closeSpraySocketsLocked(nullptr);
  notifyWaitersLocked();
}

void Engine::pruneReplayLocked(int64_t nowMillis) {
  // Each index is in expiry order: the walk stops at the first entry that
  // lives on.
  while (!replayByExpiry_.empty() && replayByExpiry_.begin()->first <= nowMillis) {
    eraseReplayLocked(std::string(replayByExpiry_.begin()->second));
  }
  while (!pendingByExpiry_.empty() && pendingByExpiry_.begin()->first <= nowMillis) {
    // The request may have been answered or failed already.
    if (auto it = pending_.find(pendingByExpiry_.begin()->second);
        it != pending_.end() && it->second.expires <= nowMillis) {
      pending_.erase(it);
    }
    pendingByExpiry_.erase(pendingByExpiry_.begin());
  }
}

}  // namespace orbelune::engine
