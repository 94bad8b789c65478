// Two engines in network namespaces of their own, on a veth pair, with
// scripted STUN servers beside them (documentation-range addresses, no route
// out), and the host's relay of their signals between them.
//
//   host A (192.0.2.1/24) ---- veth ---- host B (192.0.2.2/24)
//
// Every wait is bounded; everything made is removed again on every path.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/netns.h"
#include "testing/stun_responder.h"

namespace orbelune::cmd::lab {

// Two namespaces on a veth pair, each with a reflecting STUN server on its
// own address, port 3478; host A also has a STUN server that never answers
// (kSilentSTUN), which holds a session in its STUN step for 3 s.
class TwoHostLab {
 public:
  static constexpr const char* kAddressA = "192.0.2.1";
  static constexpr const char* kAddressB = "192.0.2.2";
  static constexpr const char* kSilentSTUN = "stun:192.0.2.1:3480";

  static platform::Result<std::unique_ptr<TwoHostLab>> Create();

  const testing::Netns& A() const { return *a_; }
  const testing::Netns& B() const { return *b_; }

  // A STUN server in ns, answering as the options say.
  static platform::Result<std::unique_ptr<testing::STUNResponder>> StartSTUN(const testing::Netns& ns,
                                                                            testing::STUNResponderOptions options);

 private:
  TwoHostLab() = default;
  // Destroyed in reverse: the servers before their namespaces.
  std::unique_ptr<testing::Netns> a_;
  std::unique_ptr<testing::Netns> b_;
  std::unique_ptr<testing::STUNResponder> stunA_;
  std::unique_ptr<testing::STUNResponder> stunB_;
  std::unique_ptr<testing::STUNResponder> silent_;
};

// Two engines on a lab of their own, each with a session for the other: A's
// start is paramsA, B's its mirror with B's own STUN server. Both starts are
// sent; no event has been read.
struct EnginePair {
  std::unique_ptr<TwoHostLab> net;
  std::unique_ptr<EngineHost> a, b;
  StartParams paramsA, paramsB;
};
platform::Result<EnginePair> startPair(std::string tokenA, std::string tokenB, StartParams paramsA = {});

// Relays every signal of one engine to the other until both report
// "connected" (or one fails); each remote signal is delivered after its own
// delay from the moment its signal was read. Returns the time from the last
// delivery to the second "connected".
struct RelayTiming {
  Millis delayA{0};  // before A's signal reaches B
  Millis delayB{0};  // before B's signal reaches A
};
platform::Result<std::chrono::nanoseconds> connectPair(EngineHost& a, const StartParams& paramsA, EngineHost& b,
                                                       const StartParams& paramsB, RelayTiming timing, Millis timeout);
// The same, for signals ("signal descriptor" events) the test has read
// itself.
platform::Result<std::chrono::nanoseconds> connectPublished(EngineHost& a, const StartParams& paramsA,
                                                            const Event& signalA, EngineHost& b,
                                                            const StartParams& paramsB, const Event& signalB,
                                                            RelayTiming timing, Millis timeout);

}  // namespace orbelune::cmd::lab
