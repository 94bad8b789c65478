#include "cmd/orbelune-direct/session_task.h"

#include <chrono>
#include <utility>

#include "adapter/loopback_adapter.h"
#include "cmd/orbelune-direct/gather.h"
#include "cmd/orbelune-direct/messages.h"
#include "cmd/orbelune-direct/start_request.h"
#include "wire/capability.h"

namespace orbelune::cmd {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Status;
using wire::Endpoint;
namespace json = platform::json;

namespace {

// STUN is asked only with more than this left before the session's expiry.
constexpr int64_t kMinSTUNTimeLeftMillis = 1000;

// Cancels a context on every way out of a scope.
class CancelOnExit {
 public:
  explicit CancelOnExit(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  platform::CancelFunc cancel_;
};

// Gives the list to the engine; when it takes it, the session's descriptor
// becomes the engine's. A refused list leaves both as they were.
void adoptEndpoints(PeerSession& session, const std::vector<Endpoint>& list) {
  if (session.engine()->SetLocalEndpoints(list)) session.setDescriptor(session.engine()->LocalDescriptor());
}

json::Value endpointObject(const Endpoint& ep) {
  json::Object o;
  o.Set(kMemberType, json::Value::String(ep.Type))
      .Set(kMemberAddress, json::Value::String(ep.Address))
      .Set(kMemberPort, json::Value::Uint(ep.Port))
      .Set(kMemberTransport, json::Value::String(ep.Transport));
  if (!ep.MappingProtocol.empty()) o.Set(kMemberMappingProtocol, json::Value::String(ep.MappingProtocol));
  return json::Value::FromObject(std::move(o));
}

Status emitPeerStatus(SessionHost& host, const PeerSession& session, std::string_view status) {
  return host.emit(peerStatusEvent(session.peerID(), session.generation(), status, std::nullopt));
}

}  // namespace

Result<json::Value> signalObject(int64_t nowMillis, const wire::Descriptor& d) {
  // Sent only while valid. A valid descriptor is printable ASCII in its
  // identity fields and bounded far below the event's own 16384 bytes, so
  // the event's bound is the only one that can still apply.
  if (auto st = d.validate(nowMillis, false); !st) return Fail(st.error());
  json::Object o;
  o.Set(kMemberVersion, json::Value::Int(d.Version))
      .Set(kMemberType, json::Value::String(d.Type))
      .Set(kMemberState, json::Value::String(d.State))
      .Set(kMemberFrom, json::Value::String(d.From))
      .Set(kMemberTo, json::Value::String(d.To))
      .Set(kMemberFromIncarnationID, json::Value::String(d.FromIncarnationID))
      .Set(kMemberToIncarnationID, json::Value::String(d.ToIncarnationID))
      .Set(kMemberAttemptToken, json::Value::String(d.AttemptToken))
      .Set(kMemberGeneration, json::Value::Uint(d.Generation))
      .Set(kMemberExpiresAt, json::Value::Int(d.ExpiresAt))
      .Set(kMemberEventID, json::Value::String(d.EventID))
      .Set(kMemberCapability, json::Value::String(d.Capability));
  if (!d.Endpoints.empty()) {
    std::vector<json::Value> endpoints;
    endpoints.reserve(d.Endpoints.size());
    for (const Endpoint& ep : d.Endpoints) endpoints.push_back(endpointObject(ep));
    o.Set(kMemberEndpoints, json::Value::FromArray(std::move(endpoints)));
  }
  return json::Value::FromObject(std::move(o));
}

Status emitConnectedEvents(SessionHost& host, int64_t nowMillis, const PeerSession& session,
                           const Endpoint& selectedRemote, const adapter::LoopbackCredentials& credentials,
                           const Endpoint& advertisedLocal, const wire::Descriptor& selected) {
  // A descriptor that expired meanwhile gives no event at all.
  auto signal = signalObject(nowMillis, selected);
  if (!signal) return Fail(signal.error());
  if (auto st = host.emit(peerSignalEvent(session.peerID(), session.generation(), std::move(*signal))); !st) {
    return st;
  }
  // The endpoints of the loopback event keep their own member order: they
  // go in as encoded text.
  auto remote = selectedRemote.MarshalJSON();
  if (!remote) return Fail(remote.error());
  auto local = advertisedLocal.MarshalJSON();
  if (!local) return Fail(local.error());
  if (auto st = host.emit(peerICEEvent(session.peerID(), session.generation(), json::Value::Raw(std::move(*remote)),
                                       credentialsObject(credentials.Address, credentials.Port, credentials.Username,
                                                         credentials.Password, credentials.ExpiresAt),
                                       json::Value::Raw(std::move(*local))));
      !st) {
    return st;
  }
  if (auto st = emitPeerStatus(host, session, kStatusConnected); !st) return st;
  return host.emit(statusEvent(kStatusConnected, std::nullopt));
}

SessionTask::SessionTask(SessionHost& host, std::shared_ptr<PeerSession> session, std::vector<std::string> stunURLs,
                         platform::HostLookup lookup, std::shared_ptr<platform::Clock> clock)
    : host_(host),
      session_(std::move(session)),
      stunURLs_(std::move(stunURLs)),
      lookup_(std::move(lookup)),
      clock_(std::move(clock)) {}

void SessionTask::Run() {
  // Every wait ends at the session's expiry, and at once when the session is
  // closed, so a closed session's task never lingers.
  auto [ctx, cancel] =
      Context::WithDeadline(session_->closeContext(), platform::MonoFromUnixMillis(session_->expiresAt()));
  CancelOnExit release(cancel);

  gatherCandidates(ctx);
  if (!(clock_->UnixMillis() < session_->expiresAt())) {
    host_.failSession(session_, kReasonDescriptorExpired);
    return;
  }
  if (const auto& mapper = session_->portMapper()) {
    const uint16_t port = session_->engine()->Conn()->LocalAddr().port;
    if (port > 0) {
      auto list = appendPortMapCandidate(&ctx, mapper.get(), port, session_->descriptor().Endpoints);
      adoptEndpoints(*session_, deduplicateEndpoints(list));
    }
  }

  // Publication; a descriptor that is no longer valid is simply not sent.
  if (auto signal = signalObject(clock_->UnixMillis(), session_->engine()->LocalDescriptor())) {
    static_cast<void>(host_.emit(peerSignalEvent(session_->peerID(), session_->generation(), std::move(*signal))));
  }

  auto remote = session_->remote().Take(ctx);
  if (!remote) {
    // Closed (retired, failed or shut down): nothing more to say.
    if (session_->done().IsRaised()) return;
    host_.failSession(session_, kReasonDescriptorExpired);
    return;
  }
  connect(ctx, *remote);
}

void SessionTask::gatherCandidates(const Context& ctx) {
  std::vector<platform::UDPAddr> servers;
  for (const std::string& url : stunURLs_) {
    if (auto addr = parseSTUNAddress(ctx, url, lookup_)) servers.push_back(*addr);
  }
  if (servers.empty() || session_->expiresAt() - clock_->UnixMillis() <= kMinSTUNTimeLeftMillis) return;
  auto [found, err] = session_->engine()->DiscoverSTUN(ctx, servers);
  if (!err && found.empty()) return;
  std::vector<Endpoint> list = session_->descriptor().Endpoints;
  list.insert(list.end(), found.begin(), found.end());
  list = appendBoundedPortPredictions(found, std::move(list));
  adoptEndpoints(*session_, deduplicateEndpoints(list));
}

void SessionTask::connect(const Context& ctx, const wire::Descriptor& remote) {
  const std::shared_ptr<engine::Engine>& engine = session_->engine();
  if (!engine->StartProbe(clock_->UnixMillis(), remote)) {
    host_.failSession(session_, kReasonProbeRejected);
    return;
  }
  static_cast<void>(emitPeerStatus(host_, *session_, kStatusProbing));

  // The first accepted reply. Later replies may still move the engine's own
  // state until the hand-off, but this pair is the one the host is told
  // about, so the relay, the loopback event and the signal all use it.
  auto [route, waited] = engine->WaitRoute(ctx);
  if (!waited || route.Status != engine::kRouteConnected) {
    host_.failSession(session_, kReasonDirectUnavailable);
    return;
  }

  const auto timeLeft = std::chrono::milliseconds(session_->expiresAt() - clock_->UnixMillis());
  auto relay = adapter::NewLoopbackAdapter(engine, "", "", "", timeLeft, route);
  if (!relay) {
    host_.failSession(session_, kReasonAdapterUnavailable);
    return;
  }
  if (!session_->setAdapter(*relay)) {
    // Closed while the relay started: its engine, and with it the direct
    // socket, are gone, so the relay is of no use.
    static_cast<void>((*relay)->Close());
    host_.failSession(session_, kReasonAdapterUnavailable);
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
  static_cast<void>(
      emitConnectedEvents(host_, clock_->UnixMillis(), *session_, route.Peer, credentials, route.Local, selected));

  // A gateway mapping must not outlive the socket it forwards to: once the
  // relay has closed the direct socket (its lifetime ran out, or the host's
  // allocation ended) any local process could bind the port and receive
  // what the gateway forwards, so the mapping goes now rather than at retire.
  static_cast<void>((*relay)->DirectClosed().Wait(session_->closeContext()));
  session_->releasePortMapper();
}

}  // namespace orbelune::cmd
