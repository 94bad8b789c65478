// The start command: checks, the session's socket, engine and port mapper,
// registration, the "probing" events and the session task.
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/orbelune-direct/controller.h"
#include "cmd/orbelune-direct/session_task.h"
#include "cmd/orbelune-direct/start_request.h"
#include "engine/engine.h"
#include "wire/descriptor.h"
#include "wire/expiry.h"

namespace orbelune::cmd {

using platform::MutexLock;

namespace {

wire::Descriptor localDescriptor(const StartRequest& r, std::vector<wire::Endpoint> endpoints) {
  return wire::Descriptor{
      .Version = wire::kDescriptorVersion,
      .Type = std::string(wire::kSignalType),
      .State = std::string(wire::kStateDescriptor),
      .From = r.From,
      .To = r.To,
      .FromIncarnationID = r.FromIncarnationID,
      .ToIncarnationID = r.ToIncarnationID,
      .AttemptToken = r.AttemptToken,
      .Generation = r.Generation,
      .ExpiresAt = r.ExpiresAt,
      .EventID = r.EventID,
      .Capability = r.Capability,
      .Endpoints = std::move(endpoints),
  };
}

}  // namespace

bool Controller::handleStart(const LineMessage& msg) {
  if (!validStartMembers(msg)) return false;
  auto request = decodeStart(msg, seams_.clock->UnixMillis());
  if (!request) return false;
  if (wire::isExpired(request->ExpiresAt, seams_.clock->UnixMillis())) return false;

  std::shared_ptr<PeerSession> session;
  {
    // From the room check to the registration in one step: a session task
    // that fails meanwhile cannot change the map in between.
    MutexLock lock(mu_);
    if (peers_.size() >= kMaxSessions) return false;
    if (peers_.contains(request->To)) return false;
    // No usable address on either family: no session, and the loop goes on.
    auto socket = bindDirectSocket(seams_.interfaces);
    if (!socket) return true;
    wire::Descriptor descriptor = localDescriptor(*request, std::move(socket->endpoints));
    // Only a descriptor that may be sent makes a session.
    if (auto text = wire::MarshalDescriptor(seams_.clock->UnixMillis(), descriptor); !text) {
      static_cast<void>(socket->conn->Close());
      return false;
    }
    // The engine closes the socket itself when it refuses it.
    auto engine = engine::NewEngine(socket->conn, descriptor);
    if (!engine) return true;
    if (request->hasExtension(kExtensionPortSpray)) static_cast<void>((*engine)->EnablePortSpray());
    std::shared_ptr<DirectPortMapper> portMapper = seams_.newPortMapper ? seams_.newPortMapper() : nullptr;
    session = std::make_shared<PeerSession>(request->To, request->From, std::move(descriptor), std::move(*engine),
                                            std::move(portMapper));
    peers_.emplace(request->To, session);
  }
  // A network that changed since the hello, or knowledge that has aged, is
  // learnt again now, beside the session's STUN step.
  if (seams_.gatewayKnowledge) seams_.gatewayKnowledge->Refresh();
  // Write errors are ignored: the session stays registered and runs.
  static_cast<void>(emit(peerStatusEvent(session->peerID(), session->generation(), kStatusProbing, std::nullopt)));
  static_cast<void>(emit(statusEvent(kStatusProbing, std::nullopt)));
  // The task starts after both events, so its own events always follow them.
  if (!startSessionTask(session, std::move(request->StunURLs))) {
    failSession(session, kReasonDirectUnavailable);
  }
  return true;
}

bool Controller::startSessionTask(std::shared_ptr<PeerSession> session, std::vector<std::string> stunURLs) {
  // The task holds the controller: it may outlive the control loop.
  std::shared_ptr<Controller> self = weak_from_this().lock();
  if (!self) return false;
  {
    MutexLock lock(tasksMu_);
    ++liveTasks_;
  }
  auto task = [self, run = std::make_unique<SessionTask>(*self, std::move(session), std::move(stunURLs),
                                                        seams_.lookup, seams_.clock)]() mutable {
    run->Run();
    // What the session holds goes before the task counts as ended.
    run.reset();
    bool idle = false;
    {
      MutexLock lock(self->tasksMu_);
      idle = --self->liveTasks_ == 0;
    }
    if (idle) self->tasksIdle_.Broadcast();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    MutexLock lock(tasksMu_);
    --liveTasks_;
    return false;
  }
  return true;
}

bool Controller::waitSessionTasks(platform::MonoTime deadline) {
  MutexLock lock(tasksMu_);
  while (liveTasks_ > 0) {
    if (!tasksIdle_.WaitUntil(tasksMu_, deadline) && liveTasks_ > 0) return false;
  }
  return true;
}

}  // namespace orbelune::cmd
