// The events the controller writes to the host. Each builder writes one event
// through emit, which adds the control token.
#include "cmd/orbelune-direct/controller.h"

namespace orbelune::cmd {

using platform::Status;

Status controller::emitStatus(std::string_view status, const std::optional<std::string>& reason) {
  return emit(statusEvent(status, reason));
}

Status controller::emitPeerStatus(const peerSession& session, std::string_view status,
                                  const std::optional<std::string>& reason) {
  return emit(peerStatusEvent(session.peerID(), session.generation(), status, reason));
}

Status controller::emitPeerSignal(const peerSession& session, platform::json::Value signal) {
  return emit(peerSignalEvent(session.peerID(), session.generation(), std::move(signal)));
}

}  // namespace orbelune::cmd
