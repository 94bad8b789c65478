// The per-peer route engine: owns one UDP socket, learns server-reflexive
// addresses, runs one probe attempt over every candidate pair, selects the
// route and hands the socket over.
//
// Life of an engine: "idle" (candidates may still change, STUN discovery may
// run) -> one successful StartProbe -> "probing" -> "connected" (a pair
// answered in both directions) or "direct_unavailable" (final). Close ends
// the engine at any point and is idempotent.
//
// Tasks and locks: each successful StartProbe starts one reader task (all
// socket reads during the attempt) and one probe-train task (the requests).
// mu_ guards all mutable state and is held only for bookkeeping and
// non-blocking socket calls, never across a blocking read, a sleep or a wait.
// discovery_ serialises STUN runs and is always taken before mu_. Blocked
// reads are interrupted by setting the read deadline to now or by closing
// the socket; the train's sleeps end when the engine closes. The destructor
// closes the engine and joins both tasks, which end promptly once closed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/mailbox.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"
#include "wire/capability.h"
#include "wire/descriptor.h"
#include "wire/endpoint.h"
#include "wire/probe.h"
#include "wire/protocol.h"

namespace orbelune::engine {

// The route status text; exactly the four values below.
using RouteStatus = std::string;
inline constexpr std::string_view kRouteIdle = "idle";
inline constexpr std::string_view kRouteProbing = "probing";
inline constexpr std::string_view kRouteConnected = "connected";
inline constexpr std::string_view kRouteUnavailable = "direct_unavailable";

// Why the status was last set.
inline constexpr std::string_view kReasonBidirectionalProbe = "bidirectional-probe";
// The host hears this one too, as a session's failure reason.
inline constexpr std::string_view kReasonDescriptorExpired = protocol::kReasonDescriptorExpired;
inline constexpr std::string_view kReasonProbeTimeout = "probe-timeout";
inline constexpr std::string_view kReasonSocketClosed = "socket-closed";
// Only in the state that Close hands to waiters; never stored.
inline constexpr std::string_view kReasonClosed = "closed";

// A snapshot of an engine's route, copied by value to every observer.
struct RouteState {
  RouteStatus Status;
  uint64_t Generation = 0;
  wire::Endpoint Peer;    // the selected peer endpoint; empty unless "connected"
  wire::Endpoint Local;   // the selected local endpoint; empty unless "connected"
  std::string LocalAddr;  // the socket's local address, host:port
  std::string Reason;

  bool operator==(const RouteState& other) const = default;
};

// What TakeSelectedConn hands over.
struct SelectedConn {
  std::shared_ptr<platform::PacketConn> Conn;
  wire::Endpoint Peer;
};

// Both descriptor expiries (Unix milliseconds), read together under the
// engine's lock; Remote is 0 before StartProbe.
struct DescriptorExpiries {
  int64_t Local = 0;
  int64_t Remote = 0;
};

// One unanswered probe request, keyed by its nonce.
struct pendingProbe {
  uint8_t localIndex = 0;
  uint8_t remoteIndex = 0;
  int64_t expires = 0;  // Unix milliseconds; dropped once not after now
};

// One accepted probe, kept for replay rejection until its expiry.
struct replayEntry {
  int64_t expires = 0;  // Unix milliseconds
};

// Probes carry exactly this many pending requests at most: 16 bursts of 16
// local by 16 remote endpoints.
inline constexpr size_t kMaxPendingProbes = 4096;

class Engine;

// Creates an engine over `socket` for the local descriptor. Without a socket
// the engine binds its own: dual-stack on the unspecified IPv6 address, else
// IPv4 on 0.0.0.0, both with a system-chosen port ("native-direct: bind UDP
// socket: %w" with the last bind error). The descriptor is validated at the
// current time (signal type not required) and its capability decoded; on
// either error the socket is closed, also one the caller supplied, and the
// error is returned unchanged. The engine owns the socket from then on.
platform::Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<platform::PacketConn> socket,
                                                    wire::Descriptor local);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The socket; ownership does not move.
  std::shared_ptr<platform::PacketConn> Conn() const EXCLUDES(mu_);
  // A copy of the local descriptor.
  wire::Descriptor LocalDescriptor() const EXCLUDES(mu_);
  // Replaces the local endpoints by the ranked list (at most 16). The list is
  // validated first (its error unchanged); then ErrEngineClosed, or
  // ErrEngineBusy unless "idle" and not handed off.
  platform::Status SetLocalEndpoints(std::span<const wire::Endpoint> endpoints) EXCLUDES(mu_);
  RouteState State() const EXCLUDES(mu_);
  uint64_t Generation() const { return generation_; }
  DescriptorExpiries Expiries() const EXCLUDES(mu_);

  // "connected": the state at once. "probing": waits for the final state or
  // for ctx to end (an empty state and ctx's error). Any other status: the
  // state at once with ErrDirectRouteUnavailable; a final state other than
  // "connected" also comes with ErrDirectRouteUnavailable. Does not look at
  // Close: a wait that starts after Close on a probing engine ends only with
  // ctx, so pass a context that ends.
  std::pair<RouteState, platform::Status> WaitRoute(const platform::Context& ctx) EXCLUDES(mu_);

  // Hands the socket and the selected peer to the caller: ErrEngineClosed,
  // ErrRouteNotConnected, ErrEngineBusy (already taken), in that order. Stops
  // the reader by setting the read deadline to now and waits at most 2 s for
  // it; past that the socket is closed and ErrReaderNotQuiesced returned. The
  // socket comes back with its read deadline in the past: clear it first.
  platform::Result<SelectedConn> TakeSelectedConn() EXCLUDES(mu_);

  // Ends the engine: waiters get {"direct_unavailable", "closed"}, the stored
  // state stays as it was, the socket is closed (an already closed socket is
  // not an error) and the train's sleeps end. Idempotent, any thread.
  platform::Status Close() EXCLUDES(mu_);

  // STUN discovery (RFC 5389 Binding) from the engine's socket, one server
  // after the other, each waited on for at most 3 s (capped by ctx's
  // deadline). Returns the de-duplicated, ranked server-reflexive endpoints.
  // Errors: ErrEngineClosed, ErrEngineBusy ("probing", "connected" or handed
  // off), ErrSTUNServerCount (0 or more than 4 servers), ErrNilSTUNServer (a
  // server address without IP). When ctx ends, the endpoints collected so far
  // (in collection order) come with ctx's error.
  std::pair<std::vector<wire::Endpoint>, platform::Status> DiscoverSTUN(
      const platform::Context& ctx, std::span<const platform::UDPAddr> servers) EXCLUDES(discovery_, mu_);

  // Starts the one probe attempt against the peer's descriptor at time
  // nowMillis. Errors, in order: the descriptor's validation error,
  // ErrOnlyDescriptorStarts, the capability error, ErrEngineClosed,
  // ErrEngineBusy, ErrStaleGeneration, "native-direct: reset probe socket
  // deadline: %w". No error means the attempt runs; watch it with WaitRoute.
  platform::Status StartProbe(int64_t nowMillis, const wire::Descriptor& remote) EXCLUDES(mu_);

  // Judges one received datagram (the reader calls it for every read): a
  // valid request is answered to its source, a valid response to a pending
  // request selects the pair. The error only says why a datagram was
  // dropped: the decoder's, ErrEngineClosed, ErrStaleGeneration,
  // ErrReplayedProbe, ErrProbeFromWrongPeer, or a write or address error.
  platform::Status handleProbe(std::span<const uint8_t> data, const platform::UDPAddr& source,
                               int64_t nowMillis) EXCLUDES(mu_);

  // For the relay after the hand-off, when the engine no longer reads its
  // socket: if `data` is a valid probe request for this engine (the request
  // checks of handleProbe, replay table included), writes the response to
  // `source` through `conn` (outside the engine's lock) and returns true; the
  // caller then drops the datagram. Anything else returns false at once and
  // changes nothing; datagrams that are not 68 bytes cost one comparison.
  bool AnswerProbeRequest(std::span<const uint8_t> data, const platform::UDPAddr& source,
                          platform::PacketConn& conn) EXCLUDES(mu_);
  bool AnswerProbeRequest(std::span<const uint8_t> data, const platform::UDPAddr& source,
                          platform::PacketConn& conn, int64_t nowMillis) EXCLUDES(mu_);

  // True when `source` proved itself the peer's during this attempt: a valid
  // probe request from it was answered (the first source of that request's
  // nonce) or a valid response from it accepted.
  // A NAT that maps every destination apart shows the peer under several
  // such flows, and its relay traffic arrives from one that need not be the
  // selected endpoint. Only the latest kMaxPeerFlows flows are kept.
  bool IsPeerFlow(const platform::UDPAddr& source) const EXCLUDES(mu_);
  static constexpr size_t kMaxPeerFlows = 64;

 private:
  friend platform::Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<platform::PacketConn>,
                                                             wire::Descriptor);
  using Nonce = std::array<uint8_t, wire::kProbeNonceSize>;
  using Capability = wire::CapabilityBytes;

  Engine(std::shared_ptr<platform::PacketConn> conn, wire::Descriptor local, const Capability& localCap);

  // Lifecycle helpers.
  void notifyWaitersLocked() REQUIRES(mu_);
  platform::Status startProbeChecksLocked(const wire::Descriptor& remote) const REQUIRES(mu_);
  platform::Status startTasks(std::vector<wire::Endpoint> remoteEndpoints) EXCLUDES(mu_);

  // Probe train.
  void probeTrain(std::shared_ptr<platform::Signal> done, std::vector<wire::Endpoint> remoteEndpoints)
      EXCLUDES(mu_);
  platform::Status sendProbe(uint8_t localIndex, uint8_t remoteIndex, uint64_t generation,
                             int64_t expiryMillis, const wire::Endpoint& endpoint,
                             const Capability& capability, int64_t nowMillis) EXCLUDES(mu_);
  void failAttempt(std::string_view reason) EXCLUDES(mu_);
  void pruneReplayLocked(int64_t nowMillis) REQUIRES(mu_);

  // Probe reception.
  void readLoop(platform::Signal readerDone, platform::Signal started) EXCLUDES(mu_);
  // The checks every accepted request passes, from the generation on; records
  // it in the replay table and returns the encoded response.
  platform::Result<std::array<uint8_t, wire::kProbeSize>> acceptRequestLocked(
      const wire::Probe& probe, const platform::UDPAddr& source, int64_t nowMillis) REQUIRES(mu_);
  platform::Status acceptResponseLocked(const wire::Probe& probe, const platform::UDPAddr& source,
                                        int64_t nowMillis) REQUIRES(mu_);
  void recordPeerFlowLocked(const platform::UDPAddr& source) REQUIRES(mu_);
  platform::Status checkGenerationAndReplayLocked(const wire::Probe& probe, const std::string& replayKey,
                                                  int64_t nowMillis) REQUIRES(mu_);

  const std::shared_ptr<platform::PacketConn> conn_;
  const bool ownsConn_ = true;
  const Capability localCap_;
  const uint64_t generation_;

  // Guards everything below, local_ included (only its endpoint list ever
  // changes).
  mutable platform::Mutex mu_ ACQUIRED_AFTER(discovery_);
  // Serialises STUN discovery runs; taken before mu_.
  platform::Mutex discovery_;

  wire::Descriptor local_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool handedOff_ GUARDED_BY(mu_) = false;
  wire::Descriptor remote_ GUARDED_BY(mu_);
  Capability remoteCap_ GUARDED_BY(mu_){};
  RouteState state_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<platform::Mailbox<RouteState>>> waiters_ GUARDED_BY(mu_);
  std::map<Nonce, pendingProbe> pending_ GUARDED_BY(mu_);
  std::unordered_map<std::string, replayEntry> replay_ GUARDED_BY(mu_);
  // Sources that sent a valid probe, unmapped, oldest first.
  std::vector<platform::UDPAddr> peerFlows_ GUARDED_BY(mu_);
  // Nonces of accepted requests with their expiry: a request proves only the
  // first source it came from, so a copy replayed from another port (which
  // the replay table, keyed by source, lets through) proves nothing.
  std::map<Nonce, int64_t> requestNonces_ GUARDED_BY(mu_);
  // The earliest expiry in pending_ and replay_: pruning walks the tables
  // only once something can have expired.
  int64_t nextExpiry_ GUARDED_BY(mu_) = INT64_MAX;
  std::optional<platform::Signal> readerDone_ GUARDED_BY(mu_);
  // Raised when the train ends; its identity names the current train.
  std::shared_ptr<platform::Signal> probeDone_ GUARDED_BY(mu_);
  std::thread readerTask_ GUARDED_BY(mu_);
  std::thread trainTask_ GUARDED_BY(mu_);

  // Ends when Close runs: cuts the train's sleeps short.
  platform::Context closeCtx_;
  platform::CancelFunc cancelClose_;
};

// Replay-table key of a probe: kind in decimal, the nonce in lowercase hex
// and the source address in host:port form.
std::string probeReplayKey(uint8_t kind, std::span<const uint8_t, wire::kProbeNonceSize> nonce,
                           const platform::UDPAddr& source);

// A probe source must carry an IP and a port, and the IP must be neither
// unspecified nor multicast.
bool validProbeSource(const platform::UDPAddr& source);

// The peer endpoint for the source of an accepted response, classified by
// the form the socket reports: public IPv4 (4-byte form) "srflx", global IPv6
// (16-byte form) "global-v6", anything else "host". An invalid source gives
// ErrProbeFromWrongPeer.
platform::Result<wire::Endpoint> endpointFromProbeSource(const platform::UDPAddr& source);

}  // namespace orbelune::engine
