// A lab for process tests and benchmarks of whole sessions: engine processes
// that each run in a network namespace of their own (documentation-range
// addresses, no route out), a host's side of the control channel for each,
// the commands a host sends, scripted STUN servers beside the engines, and
// TURN clients of the engines' loopback relays.
//
//   host A (192.0.2.1/24) ---- veth ---- host B (192.0.2.2/24)
//
// Every wait is bounded; everything made is removed again on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/stun_responder.h"
#include "testing/turn_client.h"

namespace orbelune::cmd::lab {

using Millis = std::chrono::milliseconds;

// Command bytes from a fixed text, for a controller run in the test's own
// process.
class stringSource : public ByteSource {
 public:
  explicit stringSource(std::string data) : data_(std::move(data)) {}
  platform::Result<size_t> Read(std::span<char> into) override;

 private:
  std::string data_;
  size_t at_ = 0;
};

// One event line as the engine wrote it, with its members.
struct event {
  std::string line;
  lineMessage members;

  std::string type() const { return str("type"); }
  // A string member, decoded ("" when absent or not a string).
  std::string str(std::string_view name) const { return stringValue(rawValue(members, name)); }
  std::string_view raw(std::string_view name) const { return rawValue(members, name); }
  // The members of a nested object member, decoded as one line.
  lineMessage object(std::string_view name) const;
  // "peer-status probing", "status unavailable descriptor-expired",
  // "signal descriptor", "loopback", ...: what a test compares orders by.
  std::string summary() const;
};

// What a start command carries.
struct startSpec {
  std::string from = "alice";
  std::string to = "bob";
  std::string fromIncarnation = "inc-alice";
  std::string toIncarnation = "inc-bob";
  std::string attemptToken = "attempt-alice";
  uint64_t generation = 7;
  int64_t expiresAt = 0;  // 0: 60 s from now
  std::string eventID = "event-alice";
  std::string capability;  // empty: a fresh one
  std::vector<std::string> stunURLs = {"stun:192.0.2.1:3478"};

  // The same session seen from the peer's side.
  startSpec mirrored() const;
};

std::string startCommand(std::string_view token, startSpec spec);
std::string retireCommand(std::string_view token, std::string_view peerID, uint64_t generation);
std::string remoteSignalCommand(std::string_view token, std::string_view peerID, uint64_t generation,
                                std::string_view signal);
// A descriptor for a peer that is made up by the test: from `spec.to` to
// `spec.from` with the incarnations swapped, in state "descriptor", listing
// `endpoint` (ip:port), expiring ttl from now.
std::string scriptedPeerSignal(const startSpec& spec, std::string_view endpoint, Millis ttl,
                               std::string_view state = "descriptor");

// One engine process in a namespace, with the host's side of its channel.
class engineHost {
 public:
  // Starts the engine inside ns and performs the hello.
  static platform::Result<std::unique_ptr<engineHost>> Start(const testing::Netns& ns, std::string token);

  const std::string& token() const { return token_; }
  testing::EngineProcess& process() { return *process_; }

  platform::Status send(std::string_view line);
  // The next event; fails the wait after timeout. Every event is checked on
  // the way: members in ascending byte order, "v" the integer 1, the token.
  platform::Result<event> next(Millis timeout);
  // Reads events until one whose summary starts with `prefix`, keeping every
  // event read in history().
  platform::Result<event> waitFor(std::string_view prefix, Millis timeout);
  const std::vector<event>& history() const { return history_; }
  // The summaries of history().
  std::vector<std::string> summaries() const;

  // Closes standard input and collects the rest of the output: `out` holds
  // only what next() has not read.
  testing::EngineProcess::Outcome finish(Millis timeout);

 private:
  engineHost() = default;
  std::string token_;
  std::unique_ptr<testing::EngineProcess> process_;
  std::vector<event> history_;
  size_t consumed_ = 0;  // bytes of standard output read as events
};

// Two namespaces on a veth pair, each with a reflecting STUN server on its
// own address, port 3478; host A also has a STUN server that never answers
// (kSilentSTUN), which holds a session in its STUN step for 3 s.
class twoHostLab {
 public:
  static constexpr const char* kAddressA = "192.0.2.1";
  static constexpr const char* kAddressB = "192.0.2.2";
  static constexpr const char* kSilentSTUN = "stun:192.0.2.1:3480";

  static platform::Result<std::unique_ptr<twoHostLab>> Create();

  const testing::Netns& A() const { return *a_; }
  const testing::Netns& B() const { return *b_; }

  // A STUN server in ns, answering as the options say.
  static platform::Result<std::unique_ptr<testing::STUNResponder>> StartSTUN(const testing::Netns& ns,
                                                                            testing::STUNResponderOptions options);

 private:
  twoHostLab() = default;
  // Destroyed in reverse: the servers before their namespaces.
  std::unique_ptr<testing::Netns> a_;
  std::unique_ptr<testing::Netns> b_;
  std::unique_ptr<testing::STUNResponder> stunA_;
  std::unique_ptr<testing::STUNResponder> stunB_;
  std::unique_ptr<testing::STUNResponder> silent_;
};

// Relays every signal of one engine to the other until both report
// "connected" (or one fails); each remote signal is delivered after its own
// delay from the moment its signal was read. Returns the time from the last
// delivery to the second "connected".
struct relayTiming {
  Millis delayA{0};  // before A's signal reaches B
  Millis delayB{0};  // before B's signal reaches A
};
platform::Result<std::chrono::nanoseconds> connectPair(engineHost& a, const startSpec& specA, engineHost& b,
                                                       const startSpec& specB, relayTiming timing, Millis timeout);

// A TURN client of one engine's loopback relay, with its allocation and the
// permission for the selected peer, inside the engine's namespace.
struct relayClient {
  std::unique_ptr<testing::TurnClient> client;
  platform::UDPAddr relayed;   // the allocation's address
  platform::UDPAddr peer;      // the selected remote endpoint
};
platform::Result<relayClient> openRelay(const testing::Netns& ns, const event& loopback);

}  // namespace orbelune::cmd::lab
