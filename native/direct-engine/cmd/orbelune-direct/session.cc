#include "cmd/orbelune-direct/session.h"

namespace orbelune::cmd {

peerSession::peerSession(std::string peerID, std::string localID, uint64_t generation, int64_t expiresAt,
                         std::unique_ptr<directPortMapper> portMapper)
    : peerID_(std::move(peerID)),
      localID_(std::move(localID)),
      generation_(generation),
      expiresAt_(expiresAt),
      portMapper_(std::move(portMapper)) {}

void peerSession::close() {
  if (closeOnce_.exchange(true)) return;
  // Nothing reports a failed release: the session is going away either way.
  if (portMapper_) static_cast<void>(portMapper_->Close());
}

}  // namespace orbelune::cmd
