// A host's side of an engine's control channel, for process tests and
// benchmarks of whole sessions: an engine process in a network namespace of
// its own, the events it writes, and what a test judges of the process.
// Every wait is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "platform/error.h"
#include "testing/host_commands.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "wire/endpoint.h"

namespace orbelune::cmd::lab {

// Command bytes from a fixed text, for a controller run in the test's own
// process.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  platform::Result<size_t> Read(std::span<char> into) override;

 private:
  std::string data_;
  size_t at_ = 0;
};

// One event line as the engine wrote it, with its members.
struct Event {
  std::string line;
  LineMessage members;

  std::string type() const { return str("type"); }
  // A string member, decoded ("" when absent or not a string).
  std::string str(std::string_view name) const { return stringValue(rawValue(members, name)); }
  std::string_view raw(std::string_view name) const { return rawValue(members, name); }
  // The members of a nested object member, decoded as one line.
  LineMessage object(std::string_view name) const;
  // The endpoints listed by the descriptor of a signal event.
  std::vector<wire::Endpoint> signalEndpoints() const;
  // "peer-status probing", "status unavailable descriptor-expired",
  // "signal descriptor", "loopback", ...: what a test compares orders by.
  std::string summary() const;
};

// One engine process in a namespace, with the host's side of its channel.
class EngineHost {
 public:
  // Starts the engine inside ns and performs the hello.
  static platform::Result<std::unique_ptr<EngineHost>> Start(const testing::Netns& ns, std::string token);

  const std::string& token() const { return token_; }
  testing::EngineProcess& process() { return *process_; }

  platform::Status send(std::string_view line);
  // The next event; fails the wait after timeout. Every event is checked on
  // the way: members in ascending byte order, "v" the integer 1, the token.
  platform::Result<Event> next(Millis timeout);
  // Reads events until one whose summary starts with `prefix`, keeping every
  // event read in history().
  platform::Result<Event> waitFor(std::string_view prefix, Millis timeout);
  const std::vector<Event>& history() const { return history_; }
  // The summaries of history().
  std::vector<std::string> summaries() const;

  // Closes standard input and collects the rest of the output: `out` holds
  // only what next() has not read.
  testing::EngineProcess::Outcome finish(Millis timeout);

 private:
  EngineHost() = default;
  std::string token_;
  std::unique_ptr<testing::EngineProcess> process_;
  std::vector<Event> history_;
  size_t consumed_ = 0;  // bytes of standard output read as events
};

// Expects an engine that exited by itself, with status 0 and nothing on
// standard error.
void expectCleanExit(const testing::EngineProcess::Outcome& o);

// What a running engine holds (-1 where /proc cannot tell), for the bounds
// of load tests.
struct Holdings {
  long files = -1;
  long threads = -1;
  long rssKiB = -1;

  std::string text() const;  // "<files> fds, <threads> threads, <rssKiB> KiB RSS"
};
Holdings holdingsOf(const testing::EngineProcess& p);

// Records what a fault test sent and what held, as the test properties
// "sent" and "held" that the robustness report collects.
void recordFault(const std::string& sent, const std::string& held);

// The local port of a session: that of the host candidate its signal event
// lists (0, and a test failure, when it lists none).
uint16_t sessionPort(const Event& signal);
// The port of the loopback relay a loopback event names.
uint16_t loopbackPort(const Event& loopback);

// Asks for the engine-wide status and reads up to its answer, so that every
// command sent before has been handled; returns the summaries of the events
// read on the way.
std::vector<std::string> drainToStatus(EngineHost& host);

}  // namespace orbelune::cmd::lab
