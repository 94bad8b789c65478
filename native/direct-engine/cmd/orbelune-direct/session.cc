#include "cmd/orbelune-direct/session.h"

#include <utility>

namespace orbelune::cmd {

using platform::MutexLock;

PeerSession::PeerSession(std::string peerID, std::string localID, wire::Descriptor descriptor,
                         std::shared_ptr<engine::Engine> engine, std::shared_ptr<DirectPortMapper> portMapper)
    : peerID_(std::move(peerID)),
      localID_(std::move(localID)),
      generation_(descriptor.Generation),
      expiresAt_(descriptor.ExpiresAt),
      fromIncarnationID_(descriptor.FromIncarnationID),
      toIncarnationID_(descriptor.ToIncarnationID),
      engine_(std::move(engine)),
      portMapper_(std::move(portMapper)),
      descriptor_(std::move(descriptor)) {
  std::tie(closeCtx_, cancelClose_) = platform::Context::WithCancel(platform::Context::Background());
}

// A session that was never closed (a test's, or one whose start failed after
// it was made) still releases what it holds.
PeerSession::~PeerSession() { close(); }

wire::Descriptor PeerSession::descriptor() const {
  MutexLock lock(mu_);
  return descriptor_;
}

void PeerSession::setDescriptor(wire::Descriptor d) {
  MutexLock lock(mu_);
  descriptor_ = std::move(d);
}

bool PeerSession::setAdapter(std::shared_ptr<adapter::LoopbackAdapter> a) {
  MutexLock lock(mu_);
  if (closed_) return false;
  adapter_ = std::move(a);
  if (adapter_ && peerSees_) static_cast<void>(adapter_->readvertise(*peerSees_));
  return true;
}

void PeerSession::peerSees(platform::UDPAddr seen) {
  MutexLock lock(mu_);
  peerSees_ = seen;
  if (adapter_) static_cast<void>(adapter_->readvertise(seen));
}

void PeerSession::releasePortMapper() {
  if (!portMapper_) return;
  std::call_once(portMapperReleased_, [this] { static_cast<void>(portMapper_->Close()); });
}

void PeerSession::close() {
  std::shared_ptr<adapter::LoopbackAdapter> relay;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    relay = std::move(adapter_);
  }
  done_.Raise();
  // Nothing reports a failed release: the session is going away either way.
  if (relay) static_cast<void>(relay->Close());
  releasePortMapper();
  if (engine_) static_cast<void>(engine_->Close());
  // Last, so that the task, wherever it waits, wakes to a closed session.
  cancelClose_();
}

}  // namespace orbelune::cmd
