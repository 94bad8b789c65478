// The control channel of the process: the hello handshake, the control loop
// that handles host commands strictly in order, the registered sessions, and
// every event written to the host.
//
// The channel is fail-stop: a line that cannot be framed, parsed,
// authenticated or accepted ends the loop, and so do the end of input and a
// read error. The host never sees an error message; the end of the process is
// the answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "cmd/orbelune-direct/session.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/mutex.h"

namespace orbelune::cmd {

// At most this many sessions are registered at once.
inline constexpr size_t kMaxSessions = 6;

class controller {
 public:
  controller(ByteSink& out, portMapperFactory newPortMapper);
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

  // Writes one event with the control token as one whole line, or nothing.
  // Safe from any thread.
  platform::Status emit(platform::json::Object event) EXCLUDES(writeMu_, mu_);

  // Event builders; each writes one event and returns the write's outcome.
  platform::Status emitStatus(std::string_view status, const std::optional<std::string>& reason);
  platform::Status emitPeerStatus(const peerSession& session, std::string_view status,
                                  const std::optional<std::string>& reason);
  platform::Status emitPeerSignal(const peerSession& session, platform::json::Value signal);

  // Removes every registered session and closes each, without events.
  void closeAll() EXCLUDES(mu_);

  const std::string& token() const { return token_; }

 private:
  // Host commands that create, feed and end sessions.
  bool handleStart(const lineMessage& msg);
  bool handleRetire(const lineMessage& msg);
  bool handleRemoteSignal(const lineMessage& msg);

  BufferedWriter writer_ GUARDED_BY(writeMu_);
  // Held for the encoding, write and flush of one event line, so lines of
  // different tasks never interleave. Never taken while mu_ is held.
  platform::Mutex writeMu_;
  // The hello's token: written once, before the first event and before any
  // session task exists; only read afterwards, so read without a lock.
  std::string token_;
  // Guards peers_ and the remote values that sessions pin.
  platform::Mutex mu_;
  std::map<std::string, std::shared_ptr<peerSession>, std::less<>> peers_ GUARDED_BY(mu_);
  // Called once per new session; empty means sessions run without one.
  const portMapperFactory newPortMapper_;
};

// The whole conversation after the environment gate: hello, control loop,
// shutdown. Returns when the process should exit.
void serve(ByteSource& in, ByteSink& out, portMapperFactory newPortMapper);

}  // namespace orbelune::cmd
