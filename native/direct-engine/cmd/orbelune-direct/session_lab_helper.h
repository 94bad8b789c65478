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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"
#include "wire/endpoint.h"
#include "testing/gateway_lab.h"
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

// What a start command carries.
struct startParams {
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
  startParams mirrored() const;
};

std::string startCommand(std::string_view token, startParams params);
std::string retireCommand(std::string_view token, std::string_view peerID, uint64_t generation);
std::string statusRequestCommand(std::string_view token);
std::string remoteSignalCommand(std::string_view token, std::string_view peerID, uint64_t generation,
                                std::string_view signal);
// A descriptor for a peer that is made up by the test: from `params.to` to
// `params.from` with the incarnations swapped, in state "descriptor", listing
// `endpoint` (ip:port), expiring ttl from now.
std::string scriptedPeerSignal(const startParams& params, std::string_view endpoint, Millis ttl,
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

// Whether this test program, and so the engine built beside it, runs under
// a sanitizer: load tests scale their traffic down by kLoadScale.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr int kLoadScale = kSanitized ? 4 : 1;

// Two engines on a lab of their own, each with a session for the other: A's
// start is paramsA, B's its mirror with B's own STUN server. Both starts are
// sent; no event has been read.
struct enginePair {
  std::unique_ptr<twoHostLab> net;
  std::unique_ptr<engineHost> a, b;
  startParams paramsA, paramsB;
};
platform::Result<enginePair> startPair(std::string tokenA, std::string tokenB, startParams paramsA = {});

// Relays every signal of one engine to the other until both report
// "connected" (or one fails); each remote signal is delivered after its own
// delay from the moment its signal was read. Returns the time from the last
// delivery to the second "connected".
struct relayTiming {
  Millis delayA{0};  // before A's signal reaches B
  Millis delayB{0};  // before B's signal reaches A
};
platform::Result<std::chrono::nanoseconds> connectPair(engineHost& a, const startParams& paramsA, engineHost& b,
                                                       const startParams& paramsB, relayTiming timing, Millis timeout);
// The same, for signals ("signal descriptor" events) the test has read
// itself.
platform::Result<std::chrono::nanoseconds> connectPublished(engineHost& a, const startParams& paramsA,
                                                            const event& signalA, engineHost& b,
                                                            const startParams& paramsB, const event& signalB,
                                                            relayTiming timing, Millis timeout);

// Expects an engine that exited by itself, with status 0 and nothing on
// standard error.
void expectCleanExit(const testing::EngineProcess::Outcome& o);

// What a running engine holds (-1 where /proc cannot tell), for the bounds
// of load tests.
struct holdings {
  long files = -1;
  long threads = -1;
  long rssKiB = -1;

  std::string text() const;  // "<files> fds, <threads> threads, <rssKiB> KiB RSS"
};
holdings holdingsOf(const testing::EngineProcess& p);

// n bytes from the random source, for junk datagrams.
std::vector<uint8_t> randomBytes(size_t n);

// Behind a home gateway (testing::GatewayLab): engine A in the client
// namespace and engine B on the internet. startSessions gives each a session
// for the other that asks the lab's STUN server; connectPair then connects
// them. A's session maps its port on the gateway before it publishes.
struct gatewayPair {
  static platform::Result<gatewayPair> Start(const testing::GatewayLab& gateway, std::string tokenA,
                                             std::string tokenB);
  // Starts A's session as `paramsA` says (its STUN server replaced by the
  // lab's) and B's as its mirror.
  platform::Status startSessions(startParams paramsA = {});

  std::unique_ptr<engineHost> a, b;
  startParams paramsA, paramsB;
};
// The lab's STUN server, for starts of sessions inside a gateway lab.
std::string gatewayLabSTUN();

// A TURN client of one engine's loopback relay, with its allocation and the
// permission for the selected peer, inside the engine's namespace.
struct relayClient {
  std::unique_ptr<testing::TurnClient> client;
  platform::UDPAddr relayed;   // the allocation's address
  platform::UDPAddr peer;      // the selected remote endpoint
};
platform::Result<relayClient> openRelay(const testing::Netns& ns, const event& loopback);

// A UDP socket bound inside a namespace, whose own reader thread hands
// every datagram it receives to `seen`, until stop(); the test sends from
// it meanwhile. For strangers and hostile clients whose answers a test
// judges while it floods.
class watchedSocket {
 public:
  using Seen = std::function<void(std::span<const uint8_t> datagram, const platform::UDPAddr& source)>;
  static platform::Result<std::unique_ptr<watchedSocket>> Bind(const testing::Netns& ns, const platform::UDPAddr& addr,
                                                               Seen seen);
  ~watchedSocket() { stop(); }
  watchedSocket(const watchedSocket&) = delete;
  watchedSocket& operator=(const watchedSocket&) = delete;

  platform::Status send(std::span<const uint8_t> data, const platform::UDPAddr& to) { return socket_->WriteTo(data, to); }
  platform::UDPAddr addr() const { return socket_->LocalAddr(); }
  // Ends the reader thread: `seen` is not called once this returns.
  void stop();

 private:
  watchedSocket(std::unique_ptr<platform::UDPSocket> socket, Seen seen)
      : socket_(std::move(socket)), seen_(std::move(seen)) {}
  void read();

  std::unique_ptr<platform::UDPSocket> socket_;
  const Seen seen_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// Rounds of datagrams from several sockets in turn, on a thread of its own,
// paced and bounded: round r goes out from senders[r % senders.size()] and
// holds the datagrams of every kind whose `every` divides r. The flood ends
// after maxRounds, or at stop().
struct floodRound {
  uint32_t round;
  size_t sender;
  std::mt19937& rng;  // seeded the same on every run
};
struct floodKind {
  std::string name;
  uint32_t every = 1;
  std::function<std::vector<std::vector<uint8_t>>(const floodRound&)> make;
};
struct floodSender {
  watchedSocket* socket;
  platform::UDPAddr to;
};
class flood {
 public:
  flood(std::vector<floodSender> senders, std::vector<floodKind> kinds, uint32_t maxRounds,
        std::chrono::microseconds pace);
  ~flood() { stop(); }
  flood(const flood&) = delete;
  flood& operator=(const flood&) = delete;

  void stop();
  // Whether all maxRounds have been sent (or stop() was called).
  bool finished() const { return finished_; }
  // After stop(): the datagrams sent of each kind, and in all; the rounds.
  const std::map<std::string, long>& sent() const { return sent_; }
  long total() const;
  uint32_t rounds() const { return rounds_; }
  // "<total> datagrams in <rounds> rounds from <n> sockets: <kind> <count>; ...".
  std::string describe() const;

 private:
  void run();

  const std::vector<floodSender> senders_;
  const std::vector<floodKind> kinds_;
  const uint32_t maxRounds_;
  const std::chrono::microseconds pace_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  // Written by the flood thread only; read after stop().
  std::map<std::string, long> sent_;
  uint32_t rounds_ = 0;
  std::thread thread_;  // last: started once the rest is set
};

// Sends `count` numbered messages ("<tag> #<n>") from one relay client to
// the other, which sends each one back, one at a time. A message that is not
// back within a second is sent again, up to `attempts` times in all.
struct echoTally {
  int echoed = 0;   // messages that came back
  int resent = 0;   // repeated sends
  int foreign = 0;  // relayed datagrams at either client that are not test messages from the other's relay
};
echoTally echoLoad(relayClient& from, relayClient& echoer, std::string_view tag, int count, int attempts = 5);

// ---------------------------------------------------------------------------
// Fault tests behind a home gateway.

// In a test body: skips the test when no gateway lab can be built here.
#define ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB()                                               \
  do {                                                                                    \
    if (auto orbelune_why = ::orbelune::testing::GatewayLab::Unavailable()) {             \
      GTEST_SKIP() << *orbelune_why;                                                      \
    }                                                                                     \
  } while (0)

// Records what a fault test sent and what held, as the test properties
// "sent" and "held" that the robustness report collects.
void recordFault(const std::string& sent, const std::string& held);

// The local port of a session: that of the host candidate its signal event
// lists (0, and a test failure, when it lists none).
uint16_t sessionPort(const event& signal);
// The port of the loopback relay a loopback event names.
uint16_t loopbackPort(const event& loopback);
// The local ports of the client that the gateway forwards to now.
std::set<uint16_t> forwardedLocalPorts(const testing::GatewayLab& gateway);
// Expects what a closed session held to be gone while its engine runs on:
// the gateway's forward to its port, its socket and, unless 0, its loopback
// relay's port.
void expectSessionReleased(const testing::GatewayLab& gateway, uint16_t sessionPort, uint16_t loopbackPort);

// Asks for the engine-wide status and reads up to its answer, so that every
// command sent before has been handled; returns the summaries of the events
// read on the way.
std::vector<std::string> drainToStatus(engineHost& host);

// One datagram from one relay client to its peer's client, through both
// relays; an error when it does not arrive whole within 5 s.
platform::Status relayDatagram(relayClient& from, relayClient& to, const std::string& text);

// A session searches for gateways within a fixed window; on a loaded
// machine the lab's daemon can answer too late, and the session goes on
// without a mapping. Tests whose subject is not the search start such a
// session again, up to this many times in all.
inline constexpr int kGatewayAttempts = 4;

// A gateway pair (A behind the gateway, B on the internet) connected, with a
// TURN client on each side's relay that has carried one datagram each way,
// and A's session holding its gateway mapping.
struct connectedGatewayPair {
  gatewayPair pair;
  holdings beforeA;      // A before its first session
  event signalA;         // A's published descriptor
  event loopbackA;       // A's loopback event
  relayClient relayA, relayB;
};
platform::Result<connectedGatewayPair> connectBehindGateway(const testing::GatewayLab& gateway, std::string tokenA,
                                                            std::string tokenB, startParams paramsA = {});

// A second session of A's, to "carol", that holds its gateway mapping, has
// published and then waits for a peer that never answers, until its expiry
// ttl after its start. An attempt that found no gateway in time is retired
// and started again with the next generation.
struct waitingSession {
  startParams params;
  uint16_t port = 0;  // its local port
  std::chrono::steady_clock::time_point expiry;
};
platform::Result<waitingSession> startWaiting(engineHost& host, const testing::GatewayLab& gateway, Millis ttl);

}  // namespace orbelune::cmd::lab
