// The control channel of the process: the hello handshake, the control loop
// that handles host commands strictly in order, the registered sessions, and
// every event written to the host.
//
// The channel is fail-stop: a line that cannot be framed, parsed,
// authenticated or accepted ends the loop, and so do the end of input and a
// read error. The host never sees an error message; the end of the process is
// the answer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/loopback_adapter.h"
#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "cmd/orbelune-direct/session.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/interfaces.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/resolver.h"
#include "wire/descriptor.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {

// At most this many sessions are registered at once.
inline constexpr size_t kMaxSessions = 6;
// A failure reason longer than this is replaced by "direct-unavailable".
inline constexpr size_t kMaxReasonBytes = 96;

// Failure reasons of sessions.
inline constexpr std::string_view kReasonDescriptorExpired = "descriptor-expired";
inline constexpr std::string_view kReasonProbeRejected = "probe-rejected";
inline constexpr std::string_view kReasonDirectUnavailable = "direct-unavailable";
inline constexpr std::string_view kReasonAdapterUnavailable = "adapter-unavailable";
inline constexpr std::string_view kReasonGenerationRetired = "generation-retired";

// emit after closeAll: nothing is written any more ("control channel
// stopped").
const platform::Error& ErrControlStopped();

// What the controller needs of the machine besides the standard streams.
// The defaults are the system's; tests script each one.
struct controllerSeams {
  // Called once per new session; empty means sessions run without one.
  portMapperFactory newPortMapper;
  platform::InterfaceLister interfaces = platform::SystemInterfaces;
  platform::HostLookup lookup = platform::SystemLookup;
  // The current Unix time in milliseconds.
  std::function<int64_t()> clock = platform::UnixMillis;
};

// Made with std::make_shared: every session task holds the controller, so it
// outlives them whatever ends first. The event sink must outlive the session
// tasks too (waitSessionTasks, or the process exit that ends them).
class controller : public std::enable_shared_from_this<controller> {
 public:
  controller(ByteSink& out, controllerSeams seams);
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // Reads and checks the first line, keeps its token and acknowledges it.
  // False, with nothing written, when the hello is missing or refused; false
  // also when the acknowledgement could not be written.
  bool hello(BufferedReader& in);

  // Reads and handles commands until one is refused or the input ends, then
  // closes every session without writing any event. Call after hello.
  void run(BufferedReader& in);

  // Dispatches one command that passed the envelope check on its "type".
  // True when the loop goes on.
  bool handle(const lineMessage& msg);

  // Host commands that create, feed and end sessions; each returns true when
  // the loop goes on.
  bool handleStart(const lineMessage& msg) EXCLUDES(mu_, writeMu_);
  bool handleRetire(const lineMessage& msg) EXCLUDES(mu_, writeMu_);
  bool handleRemoteSignal(const lineMessage& msg) EXCLUDES(mu_, writeMu_);

  // Ends the registered session of the peer when its generation matches:
  // removes it, writes its peer status "unavailable" / "generation-retired",
  // then closes it, so that whatever the closing makes its task report comes
  // after the retire.
  void retireSession(std::string_view peerID, uint64_t generation) EXCLUDES(mu_, writeMu_);
  // Removes the session when it is still the one registered under its peer,
  // closes it and writes the failure pair (peer status, then status
  // "unavailable" with the reason; over 96 bytes it becomes
  // "direct-unavailable"). Write errors are ignored.
  void failSession(const std::shared_ptr<peerSession>& session, std::string_view reason) EXCLUDES(mu_, writeMu_);
  // Removes every registered session and closes each, without events; from
  // then on emit writes nothing, so the tasks it wakes stay silent too.
  void closeAll() EXCLUDES(mu_);

  // Writes one event with the control token as one whole line, or nothing.
  // Safe from any thread.
  platform::Status emit(platform::json::Object event) EXCLUDES(writeMu_, mu_);

  // Event builders; each writes one event and returns the write's outcome.
  platform::Status emitStatus(std::string_view status, const std::optional<std::string>& reason);
  platform::Status emitPeerStatus(const peerSession& session, std::string_view status,
                                  const std::optional<std::string>& reason);
  platform::Status emitPeerSignal(const peerSession& session, platform::json::Value signal);
  platform::Status emitPeerICE(const peerSession& session, const wire::Endpoint& selectedRemote,
                               const adapter::LoopbackCredentials& credentials,
                               const wire::Endpoint& advertisedLocal);
  // The four events of a connection: the "probe-selected" signal, the
  // loopback event, peer status and status "connected". Stops at the first
  // step that fails and returns its error; an expired descriptor writes
  // nothing at all.
  platform::Status emitConnectedEvents(const peerSession& session, const wire::Endpoint& selectedRemote,
                                       const adapter::LoopbackCredentials& credentials,
                                       const wire::Endpoint& advertisedLocal, const wire::Descriptor& selected);

  // Waits until no session task runs, at most until the deadline; true when
  // none runs. The process never waits: its exit ends the tasks.
  bool waitSessionTasks(platform::MonoTime deadline) EXCLUDES(tasksMu_);

  const std::string& token() const { return token_; }
  // The number of registered sessions.
  size_t sessionCount() const EXCLUDES(mu_);

 private:
  // The session task: gathering, publication, the wait for the peer, the
  // probe attempt and the hand-off to the relay.
  void runSession(const std::shared_ptr<peerSession>& session, const std::vector<std::string>& stunURLs);
  void gatherCandidates(const platform::Context& ctx, peerSession& session,
                        const std::vector<std::string>& stunURLs);
  void connect(const std::shared_ptr<peerSession>& session, const platform::Context& ctx,
               const wire::Descriptor& remote);
  // Starts the task on a thread of its own; false when no thread can start.
  bool startSessionTask(std::shared_ptr<peerSession> session, std::vector<std::string> stunURLs)
      EXCLUDES(tasksMu_);
  // The descriptor as the nested object of a signal event, or nothing when
  // it cannot be encoded at the current time.
  platform::Result<platform::json::Value> signalObject(const wire::Descriptor& d) const;

  BufferedWriter writer_ GUARDED_BY(writeMu_);
  std::atomic<bool> stopped_{false};  // set by closeAll; read under writeMu_
  // Held for the encoding, write and flush of one event line, so lines of
  // different tasks never interleave. Never taken while mu_ is held.
  platform::Mutex writeMu_;
  // The hello's token: written once, before the first event and before any
  // session task exists; only read afterwards, so read without a lock.
  std::string token_;
  // Guards peers_ and the remote values that sessions pin (remotePin).
  mutable platform::Mutex mu_ ACQUIRED_BEFORE(writeMu_);
  std::map<std::string, std::shared_ptr<peerSession>, std::less<>> peers_ GUARDED_BY(mu_);
  const controllerSeams seams_;

  // Guards the count of running session tasks.
  platform::Mutex tasksMu_;
  platform::CondVar tasksIdle_;  // broadcast when the count drops to 0
  size_t liveTasks_ GUARDED_BY(tasksMu_) = 0;
};

// The whole conversation after the environment gate: hello, control loop,
// shutdown. Returns when the process should exit; session tasks may still
// run then (they hold the controller, and `out` must stay valid).
void serve(ByteSource& in, ByteSink& out, controllerSeams seams);

}  // namespace orbelune::cmd
