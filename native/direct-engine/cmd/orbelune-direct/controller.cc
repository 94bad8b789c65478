#include "cmd/orbelune-direct/controller.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orbelune::cmd {

using platform::MutexLock;
using platform::Status;

const platform::Error& ErrControlStopped() {
  static const platform::Error& e = platform::Error::Fixed("control channel stopped");
  return e;
}

Controller::Controller(ByteSink& out, ControllerSeams seams) : writer_(out), seams_(std::move(seams)) {}

bool Controller::hello(BufferedReader& in) {
  auto line = readLine(in);
  if (!line) return false;
  auto msg = parseObject(*line);
  if (!msg || !validateHello(*msg)) return false;
  token_ = stringMember(*msg, kMemberToken);
  // The platform is not kept: nothing after the hello depends on it.
  if (!emit(helloAckEvent())) return false;
  // Calls may come from now on: what the first session needs of the
  // gateways is learnt meanwhile.
  if (seams_.gatewayKnowledge) seams_.gatewayKnowledge->Refresh();
  return true;
}

void Controller::run(BufferedReader& in) {
  for (;;) {
    auto line = readLine(in);
    if (!line) break;
    auto msg = parseObject(*line);
    if (!msg) break;
    if (!validEnvelope(*msg, token_)) break;
    if (!handle(*msg)) break;
  }
  closeAll();
}

bool Controller::handle(const LineMessage& msg) {
  const std::string type = stringMember(msg, kMemberType);
  if (type == kAckType) return exactKeys(msg, {kMemberVersion, kMemberType, kMemberToken});
  if (type == kStartType) return handleStart(msg);
  if (type == kRetireType) return handleRetire(msg);
  if (type == kRemoteSignalType) return handleRemoteSignal(msg);
  if (type == kStatusRequestType) {
    if (!exactKeys(msg, {kMemberVersion, kMemberType, kMemberToken})) return false;
    return emit(statusEvent(kStatusAttested, std::nullopt)).has_value();
  }
  // Anything else, a second hello included.
  return false;
}

Status Controller::emit(platform::json::Object event) {
  event.Set(kMemberToken, platform::json::Value::String(token_));
  MutexLock lock(writeMu_);
  if (stopped_.load()) return platform::Fail(ErrControlStopped());
  return writeJSON(writer_, event);
}

void Controller::closeAll() {
  std::vector<std::shared_ptr<PeerSession>> sessions;
  // The host hears nothing more once the loop has ended: a session task
  // that the closing wakes is not heard either. Not under writeMu_: a task
  // blocked on a host that no longer reads must not hold the shutdown up.
  stopped_.store(true);
  // Sessions that wait for a discovery give up now; nothing starts another.
  if (seams_.gatewayKnowledge) seams_.gatewayKnowledge->Close();
  {
    MutexLock lock(mu_);
    for (auto& [peer, session] : peers_) sessions.push_back(std::move(session));
    peers_.clear();
  }
  // Closing may wait up to the control timeout for a gateway to delete a
  // mapping: never under mu_, and every session at once, so the whole
  // shutdown takes that long at most.
  std::vector<std::thread> closers;
  for (const auto& session : sessions) {
    try {
      closers.emplace_back([session] { session->close(); });
    } catch (const std::system_error&) {
      session->close();
    }
  }
  for (auto& t : closers) t.join();
}

size_t Controller::sessionCount() const {
  MutexLock lock(mu_);
  return peers_.size();
}

void serve(ByteSource& in, ByteSink& out, ControllerSeams seams) {
  auto reader = std::make_unique<BufferedReader>(in);
  // Shared: session tasks that still run when the loop ends keep it alive.
  auto ctl = std::make_shared<Controller>(out, std::move(seams));
  if (!ctl->hello(*reader)) return;
  ctl->run(*reader);
}

}  // namespace orbelune::cmd
