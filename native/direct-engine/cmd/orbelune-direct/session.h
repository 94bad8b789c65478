// A peer session as the controller registers it: one peer, one generation,
// one engine with its socket, a port mapper and, once connected, the loopback
// relay. Shared by reference between the controller's map, the control loop
// and the session's own task, so it is always held by shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/loopback_adapter.h"
#include "engine/engine.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/mailbox.h"
#include "platform/mutex.h"
#include "portmap/portmap/direct_port_mapper.h"
#include "wire/descriptor.h"

namespace orbelune::cmd {

// The port mapper a session holds: it makes the session's one gateway
// mapping and releases it on Close.
using portmap::DirectPortMapper;

// Makes one fresh port mapper per session; sessions run without one when the
// controller has no factory (or the factory gives none).
using PortMapperFactory = std::function<std::shared_ptr<DirectPortMapper>()>;

// What a session holds of the peer's side, read and written only under the
// controller's lock (the one that guards the registered sessions).
struct RemotePin {
  std::string remoteToken;       // attempt token of the first accepted descriptor
  std::string remoteCapability;  // its capability
  bool remoteSet = false;        // the two above are set; they never change again
  bool retired = false;          // left the map through a retire
};

class PeerSession {
 public:
  // The session over `engine`, which owns the socket; `descriptor` is the
  // local descriptor the engine was made with. portMapper may be null.
  PeerSession(std::string peerID, std::string localID, wire::Descriptor descriptor,
              std::shared_ptr<engine::Engine> engine, std::shared_ptr<DirectPortMapper> portMapper);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  const std::string& peerID() const { return peerID_; }
  const std::string& localID() const { return localID_; }
  uint64_t generation() const { return generation_; }
  int64_t expiresAt() const { return expiresAt_; }
  // The incarnation identifiers of the local descriptor; they never change
  // when the task replaces the descriptor's endpoints.
  const std::string& fromIncarnationID() const { return fromIncarnationID_; }
  const std::string& toIncarnationID() const { return toIncarnationID_; }

  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }
  const std::shared_ptr<DirectPortMapper>& portMapper() const { return portMapper_; }

  wire::Descriptor descriptor() const EXCLUDES(mu_);
  // Written by the session task only.
  void setDescriptor(wire::Descriptor d) EXCLUDES(mu_);

  // Keeps the relay so that close releases it. False when the session was
  // closed first: the caller then owns the relay and must close it.
  bool setAdapter(std::shared_ptr<adapter::LoopbackAdapter> a) EXCLUDES(mu_);
  // Where the peer's engine reaches this session's socket (the second
  // endpoint of its "probe-selected" descriptor): the relay advertises it
  // instead of the selected local endpoint while no allocation was granted
  // (LoopbackAdapter::readvertise), now or, before
  // the relay stands, once it does.
  void peerSees(platform::UDPAddr seen) EXCLUDES(mu_);

  // The pinned remote values; the caller holds the controller's lock, which
  // it passes here so the analysis can check it.
  RemotePin& pinLocked(const platform::Mutex& controllerMu) REQUIRES(controllerMu) { return pin_; }

  // Hands the remote descriptor to the task; never waits.
  platform::Mailbox<wire::Descriptor>& remote() { return remote_; }
  // Raised by the first close.
  const platform::Signal& done() const { return done_; }
  // Ends with the first close: every wait of the session task derives from
  // it, so a closed session's task wakes wherever it waits.
  const platform::Context& closeContext() const { return closeCtx_; }

  // Raised once a retire's "generation-retired" event has been written (or
  // failed to be), so that the task's late events follow it.
  void markRetireWritten() { retireWritten_.Raise(); }
  void awaitRetireWritten() const { (void)retireWritten_.Wait(platform::Context::Background()); }

  // Closes the port mapper (deleting its gateway mapping) once, whoever asks
  // first: close, or the task once the relay has closed the direct socket
  // the mapping forwards to. A later caller waits for the first.
  void releasePortMapper();

  // Releases, once, the relay, the port mapper (deleting its mapping) and
  // the engine (closing its socket), in that order. Safe from any thread;
  // later calls return at once.
  void close() EXCLUDES(mu_);

 private:
  const std::string peerID_;   // the start's "to"; the key in the map
  const std::string localID_;  // the start's "from"
  const uint64_t generation_;  // never changes
  const int64_t expiresAt_;    // Unix milliseconds; the session's deadline
  const std::string fromIncarnationID_;
  const std::string toIncarnationID_;
  const std::shared_ptr<engine::Engine> engine_;
  const std::shared_ptr<DirectPortMapper> portMapper_;  // may be null
  std::once_flag portMapperReleased_;

  // Guards the descriptor, the relay and the closed flag: the task writes
  // the first two while close may run on the control loop.
  mutable platform::Mutex mu_;
  wire::Descriptor descriptor_ GUARDED_BY(mu_);
  std::shared_ptr<adapter::LoopbackAdapter> adapter_ GUARDED_BY(mu_);
  std::optional<platform::UDPAddr> peerSees_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // the run-once guard of close

  RemotePin pin_;  // see pinLocked
  platform::Mailbox<wire::Descriptor> remote_;
  platform::Signal done_;
  platform::Signal retireWritten_;
  platform::Context closeCtx_;
  platform::CancelFunc cancelClose_;
};

}  // namespace orbelune::cmd
