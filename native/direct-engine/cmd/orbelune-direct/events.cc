// The events the controller writes to the host. Each builder writes one event
// through emit, which adds the control token.
#include "cmd/orbelune-direct/controller.h"

namespace orbelune::cmd {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

Status controller::emitStatus(std::string_view status, const std::optional<std::string>& reason) {
  return emit(statusEvent(status, reason));
}

Status controller::emitPeerStatus(const peerSession& session, std::string_view status,
                                  const std::optional<std::string>& reason) {
  return emit(peerStatusEvent(session.peerID(), session.generation(), status, reason));
}

Status controller::emitPeerSignal(const peerSession& session, json::Value signal) {
  return emit(peerSignalEvent(session.peerID(), session.generation(), std::move(signal)));
}

Status controller::emitPeerICE(const peerSession& session, const wire::Endpoint& selectedRemote,
                               const adapter::LoopbackCredentials& credentials,
                               const wire::Endpoint& advertisedLocal) {
  // The endpoints keep their own member order: they go in as encoded text.
  auto remote = selectedRemote.MarshalJSON();
  if (!remote) return Fail(remote.error());
  auto local = advertisedLocal.MarshalJSON();
  if (!local) return Fail(local.error());
  return emit(peerICEEvent(session.peerID(), session.generation(), json::Value::Raw(std::move(*remote)),
                           credentialsObject(credentials.Address, credentials.Port, credentials.Username,
                                             credentials.Password, credentials.ExpiresAt),
                           json::Value::Raw(std::move(*local))));
}

Result<json::Value> controller::signalObject(const wire::Descriptor& d) const {
  auto text = wire::MarshalDescriptor(seams_.clock(), d);
  if (!text) return Fail(text.error());
  // Read back as a generic object: its members, and those of each endpoint,
  // are then written in name order.
  return json::Parse(*text);
}

Status controller::emitConnectedEvents(const peerSession& session, const wire::Endpoint& selectedRemote,
                                       const adapter::LoopbackCredentials& credentials,
                                       const wire::Endpoint& advertisedLocal, const wire::Descriptor& selected) {
  // A descriptor that expired meanwhile gives no event at all.
  auto signal = signalObject(selected);
  if (!signal) return Fail(signal.error());
  if (auto st = emitPeerSignal(session, std::move(*signal)); !st) return st;
  if (auto st = emitPeerICE(session, selectedRemote, credentials, advertisedLocal); !st) return st;
  if (auto st = emitPeerStatus(session, kStatusConnected, std::nullopt); !st) return st;
  return emitStatus(kStatusConnected, std::nullopt);
}

}  // namespace orbelune::cmd
