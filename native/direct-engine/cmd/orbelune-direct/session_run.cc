// The session task: from candidate gathering to a usable route. It ends with
// the connection events, with exactly one failure report, or silently when
// the session is closed while it waits for the peer.
#include <chrono>
#include <utility>

#include "adapter/loopback_adapter.h"
#include "cmd/orbelune-direct/controller.h"
#include "cmd/orbelune-direct/gather.h"
#include "cmd/orbelune-direct/start_request.h"
#include "wire/capability.h"
#include "wire/descriptor.h"

namespace orbelune::cmd {

using platform::Context;
using wire::Endpoint;

namespace {

// STUN is asked only with more than this left before the session's expiry.
constexpr int64_t kMinSTUNTimeLeftMillis = 1000;

// Cancels a context on every way out of a scope.
class cancelOnExit {
 public:
  explicit cancelOnExit(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~cancelOnExit() { cancel_(); }
  cancelOnExit(const cancelOnExit&) = delete;
  cancelOnExit& operator=(const cancelOnExit&) = delete;

 private:
  platform::CancelFunc cancel_;
};

// Gives the list to the engine; when it takes it, the session's descriptor
// becomes the engine's. A refused list leaves both as they were.
void adoptEndpoints(peerSession& session, const std::vector<Endpoint>& list) {
  if (session.engine()->SetLocalEndpoints(list)) session.setDescriptor(session.engine()->LocalDescriptor());
}

}  // namespace

void controller::runSession(const std::shared_ptr<peerSession>& session, const std::vector<std::string>& stunURLs) {
  // Every wait ends at the session's expiry, and at once when the session is
  // closed, so a closed session's task never lingers.
  auto [ctx, cancel] =
      Context::WithDeadline(session->closeContext(), platform::MonoFromUnixMillis(session->expiresAt()));
  cancelOnExit release(cancel);

  gatherCandidates(ctx, *session, stunURLs);
  if (!(seams_.clock() < session->expiresAt())) {
    failSession(session, kReasonDescriptorExpired);
    return;
  }
  if (const auto& mapper = session->portMapper()) {
    const uint16_t port = session->engine()->Conn()->LocalAddr().port;
    if (port > 0) {
      auto list = appendPortMapCandidate(&ctx, mapper.get(), port, session->descriptor().Endpoints);
      adoptEndpoints(*session, deduplicateEndpoints(list));
    }
  }

  // Publication; a descriptor that cannot be encoded is simply not sent.
  if (auto signal = signalObject(session->engine()->LocalDescriptor())) {
    static_cast<void>(emitPeerSignal(*session, std::move(*signal)));
  }

  auto remote = session->remote().Take(ctx);
  if (!remote) {
    // Closed (retired, failed or shut down): nothing more to say.
    if (session->done().IsRaised()) return;
    failSession(session, kReasonDescriptorExpired);
    return;
  }
  connect(session, ctx, *remote);
}

void controller::gatherCandidates(const Context& ctx, peerSession& session, const std::vector<std::string>& stunURLs) {
  std::vector<platform::UDPAddr> servers;
  for (const std::string& url : stunURLs) {
    if (auto addr = parseSTUNAddress(ctx, url, seams_.lookup)) servers.push_back(*addr);
  }
  if (servers.empty() || session.expiresAt() - seams_.clock() <= kMinSTUNTimeLeftMillis) return;
  auto [found, err] = session.engine()->DiscoverSTUN(ctx, servers);
  if (!err && found.empty()) return;
  std::vector<Endpoint> list = session.descriptor().Endpoints;
  list.insert(list.end(), found.begin(), found.end());
  list = appendBoundedPortPredictions(found, std::move(list));
  adoptEndpoints(session, deduplicateEndpoints(list));
}

void controller::connect(const std::shared_ptr<peerSession>& session, const Context& ctx,
                         const wire::Descriptor& remote) {
  const std::shared_ptr<engine::Engine>& engine = session->engine();
  if (!engine->StartProbe(seams_.clock(), remote)) {
    failSession(session, kReasonProbeRejected);
    return;
  }
  static_cast<void>(emitPeerStatus(*session, kStatusProbing, std::nullopt));

  // The first accepted reply. Later replies may still move the engine's own
  // state until the hand-off, but this pair is the one the host is told
  // about, so the relay, the loopback event and the signal all use it.
  auto [route, waited] = engine->WaitRoute(ctx);
  if (!waited || route.Status != engine::kRouteConnected) {
    failSession(session, kReasonDirectUnavailable);
    return;
  }

  const auto timeLeft = std::chrono::milliseconds(session->expiresAt() - seams_.clock());
  auto relay = adapter::NewLoopbackAdapter(engine, "", "", "", timeLeft, route);
  if (!relay) {
    failSession(session, kReasonAdapterUnavailable);
    return;
  }
  if (!session->setAdapter(*relay)) {
    // Closed while the relay started: its engine, and with it the direct
    // socket, are gone, so the relay is of no use.
    static_cast<void>((*relay)->Close());
    failSession(session, kReasonAdapterUnavailable);
    return;
  }
  const adapter::LoopbackCredentials credentials = (*relay)->Credentials();

  wire::Descriptor selected = engine->LocalDescriptor();
  selected.State = std::string(wire::kStateProbeSelected);
  selected.Endpoints = {route.Local, route.Peer};
  // A fresh event identifier; attempt token and capability stay the
  // session's, so the peer takes it as a repeat of the pinned attempt.
  auto eventID = wire::NewCapability();
  if (!eventID) return;
  selected.EventID = std::move(*eventID);
  static_cast<void>(emitConnectedEvents(*session, route.Peer, credentials, route.Local, selected));

  // A gateway mapping must not outlive the socket it forwards to: once the
  // relay has closed the direct socket (its lifetime ran out, or the host's
  // allocation ended) any local process could bind the port and receive
  // what the gateway forwards, so the mapping goes now rather than at retire.
  (void)(*relay)->DirectClosed().Wait(session->closeContext());
  session->releasePortMapper();
}

}  // namespace orbelune::cmd
