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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "cmd/orbelune-direct/session.h"
#include "cmd/orbelune-direct/session_task.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/interfaces.h"
#include "platform/json_writer.h"
#include "platform/mutex.h"
#include "platform/resolver.h"
#include "portmap/portmap/gateway_knowledge.h"

namespace orbelune::cmd {

// At most this many sessions are registered at once.
inline constexpr size_t kMaxSessions = 6;
// A failure reason longer than this is replaced by "direct-unavailable".
inline constexpr size_t kMaxReasonBytes = 96;

// emit after closeAll: nothing is written any more ("control channel
// stopped").
const platform::Error& ErrControlStopped();

// What the controller needs of the machine besides the standard streams.
// The defaults are the system's; tests script each one.
struct ControllerSeams {
  // Called once per new session; empty means sessions run without one.
  PortMapperFactory newPortMapper;
  // What the process learns of its gateways for the sessions' port mappers:
  // discovery starts once the hello is acknowledged, since the host starts
  // its engine ahead of its calls, and what is known is checked again as
  // each session starts; it stops when the control loop ends. Null: nothing
  // is learnt outside the sessions.
  std::shared_ptr<portmap::GatewayKnowledge> gatewayKnowledge;
  platform::InterfaceLister interfaces = platform::SystemInterfaces;
  platform::HostLookup lookup = platform::SystemLookup;
  // The time of every rule that depends on it; never null.
  std::shared_ptr<platform::Clock> clock = platform::SystemClock();
};

// Made with std::make_shared: every session task holds the controller, so it
// outlives them whatever ends first. The event sink must outlive the session
// tasks too (waitSessionTasks, or the process exit that ends them).
class Controller final : public SessionHost, public std::enable_shared_from_this<Controller> {
 public:
  Controller(ByteSink& out, ControllerSeams seams);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Reads and checks the first line, keeps its token and acknowledges it,
  // then starts gateway discovery. False, with nothing written, when the
  // hello is missing or refused; false also when the acknowledgement could
  // not be written.
  bool hello(BufferedReader& in);

  // Reads and handles commands until one is refused or the input ends, then
  // closes every session without writing any event. Call after hello.
  void run(BufferedReader& in);

  // Ends the registered session of the peer when its generation matches:
  // removes it, writes its peer status "unavailable" / "generation-retired",
  // then closes it, so that whatever the closing makes its task report comes
  // after the retire.
  void retireSession(std::string_view peerID, uint64_t generation) EXCLUDES(mu_, writeMu_);
  // Removes the session when it is still the one registered under its peer,
  // closes it and writes the failure pair (peer status, then status
  // "unavailable" with the reason; over 96 bytes it becomes
  // "direct-unavailable"). Write errors are ignored.
  void failSession(const std::shared_ptr<PeerSession>& session, std::string_view reason) override
      EXCLUDES(mu_, writeMu_);
  // Removes every registered session and closes each, without events; from
  // then on emit writes nothing, so the tasks it wakes stay silent too. A
  // running gateway discovery is stopped first.
  void closeAll() EXCLUDES(mu_);

  // Writes one event with the control token as one whole line, or nothing.
  // Safe from any thread.
  platform::Status emit(platform::json::Object event) override EXCLUDES(writeMu_, mu_);

  // Waits until no session task runs, at most until the deadline; true when
  // none runs. The process never waits: its exit ends the tasks.
  bool waitSessionTasks(platform::MonoTime deadline) EXCLUDES(tasksMu_);

  const std::string& token() const { return token_; }
  // The number of registered sessions.
  size_t sessionCount() const EXCLUDES(mu_);

 private:
  // The test peer drives single commands as the control loop would.
  friend class ControllerTestPeer;

  // Dispatches one command that passed the envelope check on its "type".
  // True when the loop goes on.
  bool handle(const LineMessage& msg);

  // Host commands that create, feed and end sessions; each returns true when
  // the loop goes on.
  bool handleStart(const LineMessage& msg) EXCLUDES(mu_, writeMu_);
  bool handleRetire(const LineMessage& msg) EXCLUDES(mu_, writeMu_);
  bool handleRemoteSignal(const LineMessage& msg) EXCLUDES(mu_, writeMu_);

  // Starts the session task on a thread of its own; false when no thread
  // can start.
  bool startSessionTask(std::shared_ptr<PeerSession> session, std::vector<std::string> stunURLs)
      EXCLUDES(tasksMu_);

  BufferedWriter writer_ GUARDED_BY(writeMu_);
  std::atomic<bool> stopped_{false};  // set by closeAll; read under writeMu_
  // Held for the encoding, write and flush of one event line, so lines of
  // different tasks never interleave. Never taken while mu_ is held.
  platform::Mutex writeMu_;
  // The hello's token: written once, before the first event and before any
  // session task exists; only read afterwards, so read without a lock.
  std::string token_;
  // Guards peers_ and the remote values that sessions pin (RemotePin).
  mutable platform::Mutex mu_ ACQUIRED_BEFORE(writeMu_);
  std::map<std::string, std::shared_ptr<PeerSession>, std::less<>> peers_ GUARDED_BY(mu_);
  const ControllerSeams seams_;

  // Guards the count of running session tasks.
  platform::Mutex tasksMu_;
  platform::CondVar tasksIdle_;  // broadcast when the count drops to 0
  size_t liveTasks_ GUARDED_BY(tasksMu_) = 0;
};

// The whole conversation after the environment gate: hello, control loop,
// shutdown. Returns when the process should exit; session tasks may still
// run then (they hold the controller, and `out` must stay valid).
void serve(ByteSource& in, ByteSink& out, ControllerSeams seams);

}  // namespace orbelune::cmd
