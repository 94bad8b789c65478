// The commands a host sends an engine, as JSON lines, for process tests and
// benchmarks of whole sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbelune::cmd::lab {

using Millis = std::chrono::milliseconds;

// What a start command carries.
struct StartParams {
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
  StartParams mirrored() const;
};

std::string startCommand(std::string_view token, StartParams params);
std::string retireCommand(std::string_view token, std::string_view peerID, uint64_t generation);
std::string statusRequestCommand(std::string_view token);
std::string remoteSignalCommand(std::string_view token, std::string_view peerID, uint64_t generation,
                                std::string_view signal);
// A descriptor for a peer that is made up by the test: from `params.to` to
// `params.from` with the incarnations swapped, in state "descriptor", listing
// `endpoint` (ip:port), expiring ttl from now.
std::string scriptedPeerSignal(const StartParams& params, std::string_view endpoint, Millis ttl,
                               std::string_view state = "descriptor");
// The hello that opens a conversation and fixes its control token.
std::string helloCommand(std::string_view token);

}  // namespace orbelune::cmd::lab
