// Load on an engine's sockets for fault and load tests: TURN clients of the
// engines' loopback relays, sockets whose answers a test watches, paced and
// bounded floods of datagrams, and echoes through both relays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"
#include "testing/host_channel.h"
#include "testing/netns.h"
#include "testing/turn_client.h"

namespace orbelune::cmd::lab {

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

// n bytes from the random source, for junk datagrams.
std::vector<uint8_t> randomBytes(size_t n);

// A TURN client of one engine's loopback relay, with its allocation and the
// permission for the selected peer, inside the engine's namespace.
struct RelayClient {
  std::unique_ptr<testing::TurnClient> client;
  platform::UDPAddr server;    // the loopback TURN server
  platform::UDPAddr relayed;   // the allocation's address
  platform::UDPAddr peer;      // the selected remote endpoint
};
platform::Result<RelayClient> openRelay(const testing::Netns& ns, const Event& loopback);

// A UDP socket bound inside a namespace, whose own reader thread hands
// every datagram it receives to `seen`, until stop(); the test sends from
// it meanwhile. For strangers and hostile clients whose answers a test
// judges while it floods.
class WatchedSocket {
 public:
  using Seen = std::function<void(std::span<const uint8_t> datagram, const platform::UDPAddr& source)>;
  static platform::Result<std::unique_ptr<WatchedSocket>> Bind(const testing::Netns& ns, const platform::UDPAddr& addr,
                                                               Seen seen);
  ~WatchedSocket() { stop(); }
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

  platform::Status send(std::span<const uint8_t> data, const platform::UDPAddr& to) { return socket_->WriteTo(data, to); }
  platform::UDPAddr addr() const { return socket_->LocalAddr(); }
  // Ends the reader thread: `seen` is not called once this returns.
  void stop();

 private:
  WatchedSocket(std::unique_ptr<platform::UDPSocket> socket, Seen seen)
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
struct FloodRound {
  uint32_t round;
  size_t sender;
  std::mt19937& rng;  // seeded the same on every run
};
struct FloodKind {
  std::string name;
  uint32_t every = 1;
  std::function<std::vector<std::vector<uint8_t>>(const FloodRound&)> make;
};
struct FloodSender {
  WatchedSocket* socket;
  platform::UDPAddr to;
};
class Flood {
 public:
  Flood(std::vector<FloodSender> senders, std::vector<FloodKind> kinds, uint32_t maxRounds,
        std::chrono::microseconds pace);
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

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

  const std::vector<FloodSender> senders_;
  const std::vector<FloodKind> kinds_;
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
struct EchoTally {
  int echoed = 0;   // messages that came back
  int resent = 0;   // repeated sends
  int foreign = 0;  // relayed datagrams at either client that are not test messages from the other's relay
};
EchoTally echoLoad(RelayClient& from, RelayClient& echoer, std::string_view tag, int count, int attempts = 5);

// One datagram from one relay client to its peer's client, through both
// relays; an error when it does not arrive whole within 5 s.
platform::Status relayDatagram(RelayClient& from, RelayClient& to, const std::string& text);

}  // namespace orbelune::cmd::lab
