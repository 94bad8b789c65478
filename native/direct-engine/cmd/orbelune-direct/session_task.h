// The session task: gathering the local candidates, publishing the local
// descriptor, waiting for the peer's, the probe attempt and the hand-off to
// the loopback relay. It speaks to the control channel only through
// SessionHost: events go out through emit, and a failure is reported once
// through failSession.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/loopback_adapter.h"
#include "cmd/orbelune-direct/session.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json_writer.h"
#include "platform/resolver.h"
#include "wire/descriptor.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {

// What a session task needs of the control channel.
class SessionHost {
 public:
  // Writes one event (the channel adds its token) as one whole line, or
  // nothing. Safe from any thread.
  virtual platform::Status emit(platform::json::Object event) = 0;
  // Releases the session and writes its failure pair; see Controller.
  virtual void failSession(const std::shared_ptr<PeerSession>& session, std::string_view reason) = 0;

 protected:
  ~SessionHost() = default;
};

class SessionTask {
 public:
  SessionTask(SessionHost& host, std::shared_ptr<PeerSession> session, std::vector<std::string> stunURLs,
              platform::HostLookup lookup, std::shared_ptr<platform::Clock> clock);

  // Runs the whole task on the calling thread. It ends with the connection
  // events, with exactly one failure report, or silently when the session
  // is closed while it waits for the peer.
  void Run();

 private:
  void gatherCandidates(const platform::Context& ctx);
  void connect(const platform::Context& ctx, const wire::Descriptor& remote);

  SessionHost& host_;
  const std::shared_ptr<PeerSession> session_;
  const std::vector<std::string> stunURLs_;
  const platform::HostLookup lookup_;
  const std::shared_ptr<platform::Clock> clock_;
};

// The descriptor as the "signal" member of an event: validated at nowMillis
// as for sending, its members (and those of each endpoint) in name order.
// Errors: the descriptor's validation error.
platform::Result<platform::json::Value> signalObject(int64_t nowMillis, const wire::Descriptor& d);

// The four events of a connection: the "probe-selected" signal, the loopback
// event, the peer status and the status "connected". Stops at the first step
// that fails and returns its error; a descriptor that is no longer valid at
// nowMillis writes nothing at all.
platform::Status emitConnectedEvents(SessionHost& host, int64_t nowMillis, const PeerSession& session,
                                     const wire::Endpoint& selectedRemote,
                                     const adapter::LoopbackCredentials& credentials,
                                     const wire::Endpoint& advertisedLocal, const wire::Descriptor& selected);

}  // namespace orbelune::cmd
