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
// socket reads during the attempt) and one probe-train task (the requests);
// with the port-spray extension, a search task too, which on the side
// behind a random NAT starts one more reader for its extra sockets.
// mu_ guards all mutable state and is held only for bookkeeping and
// non-blocking socket calls, never across a blocking read, a sleep or a wait.
// discovery_ serialises STUN runs and is always taken before mu_. Blocked
// reads are interrupted by setting the read deadline to now or by closing
// the socket; the sleeps end when the engine closes. The destructor closes
// the engine and joins every task, which end promptly once closed.
//
// Time: every rule that depends on the time (descriptor and probe expiry,
// the probe schedule, the age of a proven flow) reads the injected clock.
//
// Who may take the route: a probe response selects the pair only once its
// source IP has also sent this attempt a valid request, which proves
// knowledge of our own capability. The response carries the peer's
// capability, which every request to the peer carries too, so a device that
// received one of our requests (at a private or predicted address the peer
// listed) could otherwise answer for the peer by flipping its kind byte.
// A request of ours sent back to a request's source (a triggered check)
// carries the peer's capability to whoever sent that request: a holder of
// our capability can answer it from the flow its own request proved.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/spray.h"
#include "platform/clock.h"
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

namespace orbelune::platform {
class UDPSocket;
}  // namespace orbelune::platform

namespace orbelune::testing {
// Tests reach the engine's datagram judgement through this peer.
class EngineProbes;
}  // namespace orbelune::testing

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
struct PendingProbe {
  uint8_t localIndex = 0;
  uint8_t remoteIndex = 0;
  int64_t expires = 0;  // Unix milliseconds; dropped once not after now
};

// Probes carry exactly this many pending requests at most: 16 bursts of 16
// local by 16 remote endpoints.
inline constexpr size_t kMaxPendingProbes = 4096;
// Sources that get a request of their own straight back when a valid
// request comes from them (a triggered check): one each, this many per
// attempt. Their pending entries come on top of the train's.
inline constexpr size_t kMaxTriggeredSources = 16;
// Accepted requests kept for replay rejection: twice what a peer's whole
// train can send. Accepted responses need no bound of their own: each one
// used up a pending request.
inline constexpr size_t kMaxReplayRequests = 2 * kMaxPendingProbes;
// What one source IP may hold of that table: the peer's whole train, which
// may all come from one NAT's address. A full share, or a full table, makes
// room by dropping the oldest entries of the IP that holds the most, so a
// flood from elsewhere never locks the peer out.
inline constexpr size_t kMaxReplayRequestsPerIP = kMaxPendingProbes;
// Source IPs that sent a valid request this attempt (the peer's addresses:
// at most 16 endpoints and what its NATs show); the oldest gives way.
inline constexpr size_t kMaxProvenIPs = 32;
// Responses that wait for a request from their IP, one per IP; the oldest
// gives way.
inline constexpr size_t kMaxHeldResponses = 16;
// Flows of the peer that the relay hears as the peer: one per local
// endpoint the peer can probe. The oldest proof gives way.
inline constexpr size_t kMaxPeerFlows = 16;

// The sleep of the probe train after burst `burst` (0 to 15): 100 ms after
// bursts 0 to 3, 1.5 s after bursts 4 to 14, and after the last one the 3 s
// the last answers are given before the attempt times out.
platform::Millis probeGapAfter(int burst);
// How long after the train starts burst `burst` leaves: 20 ms, then the
// gaps above (ignoring send time).
platform::Millis probeBurstOffset(int burst);

class Engine;

// Creates an engine over `socket` for the local descriptor. Without a socket
// the engine binds its own: dual-stack on the unspecified IPv6 address, else
// IPv4 on 0.0.0.0, both with a system-chosen port ("native-direct: bind UDP
// socket: %w" with the last bind error). The descriptor is validated at the
// current time (signal type not required) and its capability decoded; on
// either error the socket is closed, also one the caller supplied, and the
// error is returned unchanged. The engine owns the socket from then on.
// `clock` is the engine's time (the system's when none is given).
platform::Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<platform::PacketConn> socket,
                                                    wire::Descriptor local,
                                                    std::shared_ptr<platform::Clock> clock = nullptr);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The socket; ownership does not move.
  std::shared_ptr<platform::PacketConn> Conn() const EXCLUDES(mu_);
  // The socket the selected route runs on, which TakeSelectedConn hands
  // over: Conn() unless a port-spray socket carried the route.
  std::shared_ptr<platform::PacketConn> RouteConn() const EXCLUDES(mu_);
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

  // Takes part in the port-spray search during the attempt (an extension
  // that both hosts switch on; see spray.h). The role follows at StartProbe
  // from this engine's STUN observations and the peer's descriptor. Only
  // while idle: ErrEngineClosed, ErrEngineBusy.
  platform::Status EnablePortSpray() EXCLUDES(mu_);
  // The role the attempt took in the search: kNone before StartProbe,
  // without the extension, or when the two NATs call for none.
  SprayRole PortSprayRole() const EXCLUDES(mu_);

  // For the relay after the hand-off, when the engine no longer reads its
  // socket: if `data` is a valid probe request for this engine (the request
  // checks of handleProbe, replay table included), writes the response to
  // `source` through `conn` (outside the engine's lock) and returns true; the
  // caller then drops the datagram. Anything else returns false at once and
  // changes nothing; datagrams that are not 68 bytes cost one comparison.
  bool AnswerProbeRequest(std::span<const uint8_t> data, const platform::UDPAddr& source,
                          platform::PacketConn& conn) EXCLUDES(mu_);

  // True when `source` proved itself the peer's during this attempt, less
  // than maxAge ago: a valid probe request from it was answered (the first
  // source of that request's nonce) or a response from it selected the
  // route. A NAT that maps every destination apart shows the peer under
  // several such flows, and its relay traffic arrives from one that need not
  // be the selected endpoint. Only the latest kMaxPeerFlows proofs are kept.
  bool IsPeerFlow(const platform::UDPAddr& source, platform::Millis maxAge) const EXCLUDES(mu_);

 private:
  friend platform::Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<platform::PacketConn>,
                                                             wire::Descriptor, std::shared_ptr<platform::Clock>);
  friend class ::orbelune::testing::EngineProbes;
  using Nonce = std::array<uint8_t, wire::kProbeNonceSize>;
  using Capability = wire::CapabilityBytes;

  Engine(std::shared_ptr<platform::PacketConn> conn, wire::Descriptor local, const Capability& localCap,
         std::shared_ptr<platform::Clock> clock);

  // Judges one received datagram (the reader calls it for every read): a
  // valid request is answered to its source (and, while probing, followed by
  // a triggered request to a source not yet tried), a valid response to a
  // pending request selects the pair once its IP has sent a valid request
  // too. The error only says why a datagram was dropped: the decoder's,
  // ErrEngineClosed, ErrStaleGeneration, ErrReplayedProbe,
  // ErrProbeFromWrongPeer, ErrResponseHeld (kept until its IP proves
  // itself), or a write or address error.
  // `via` is the socket it came through: answers and triggered requests
  // leave through it, and a response that selects the route makes it the
  // socket that is handed over.
  platform::Status handleProbe(std::span<const uint8_t> data, const platform::UDPAddr& source, int64_t nowMillis,
                               const std::shared_ptr<platform::PacketConn>& via) EXCLUDES(mu_);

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
  // it in the replay table and returns the encoded response. `proved` (when
  // given) tells whether this was the first sighting of its nonce, the only
  // one that proves its source.
  platform::Result<std::array<uint8_t, wire::kProbeSize>> acceptRequestLocked(
      const wire::Probe& probe, const platform::UDPAddr& source, int64_t nowMillis, bool* proved = nullptr)
      REQUIRES(mu_);
  platform::Status acceptResponseLocked(const wire::Probe& probe, const platform::UDPAddr& source,
                                        int64_t nowMillis, const std::shared_ptr<platform::PacketConn>& via)
      REQUIRES(mu_);
  void recordPeerFlowLocked(const platform::UDPAddr& source, int64_t nowMillis) REQUIRES(mu_);
  platform::Status checkGenerationAndReplayLocked(const wire::Probe& probe, const std::string& replayKey,
                                                  int64_t nowMillis) REQUIRES(mu_);
  // Records an accepted response under its key until its expiry, cut at
  // the remote descriptor's.
  void recordReplayLocked(const std::string& replayKey, int64_t probeExpiresAt) REQUIRES(mu_);
  // Records an accepted request the same way, within its source IP's share
  // of the table (making room first); true when its nonce is new.
  bool recordRequestLocked(const std::string& replayKey, const wire::Probe& probe, const platform::IPAddr& ip)
      REQUIRES(mu_);
  // Drops the oldest request entry of `ip`, which holds at least one.
  void dropOldestRequestLocked(const platform::IPAddr& ip) REQUIRES(mu_);
  void eraseReplayLocked(const std::string& replayKey) REQUIRES(mu_);
  // The triggered check after a valid request from `source` was answered.
  void sendTriggeredRequestLocked(const wire::Probe& request, const platform::UDPAddr& source, int64_t nowMillis,
                                  platform::PacketConn& via) REQUIRES(mu_);
  // A request to the peer outside the train (triggered or spray), booked in
  // the pending table; the caller writes it.
  platform::Result<std::array<uint8_t, wire::kProbeSize>> bookExtraRequestLocked(uint8_t localIndex,
                                                                               uint8_t remoteIndex,
                                                                               int64_t nowMillis) REQUIRES(mu_);
  // Route selection by a response whose source IP has proven itself.
  platform::Status selectRouteLocked(const platform::UDPAddr& source, uint8_t localIndex, int64_t nowMillis,
                                     const std::shared_ptr<platform::PacketConn>& via) REQUIRES(mu_);
  bool isProvenIPLocked(const platform::IPAddr& ip) const REQUIRES(mu_);
  // A valid request from `source`: its IP is proven, and a response held
  // for that IP selects the route now.
  void proveIPLocked(const platform::UDPAddr& source, int64_t nowMillis) REQUIRES(mu_);
  void clearAttemptTablesLocked() REQUIRES(mu_);

  // Port spray (spray_task.cc).
  void sprayTask(std::shared_ptr<platform::Signal> done, SprayRole role) EXCLUDES(mu_);
  // Where a search aims and the endpoint indices its requests name.
  struct SprayTarget {
    platform::UDPAddr peer;  // the peer's one public (srflx) endpoint
    uint8_t localIndex = 0;
    uint8_t remoteIndex = 0;
  };
  void easySpray(const std::shared_ptr<platform::Signal>& done, const SprayTarget& target) EXCLUDES(mu_);
  void hardSpray(const std::shared_ptr<platform::Signal>& done, const SprayTarget& target) EXCLUDES(mu_);
  void sprayReadLoop(platform::Signal readerDone) EXCLUDES(mu_);
  // A search request booked in the pending table, while the search goes on
  // and within its bound; the caller writes it.
  std::optional<std::array<uint8_t, wire::kProbeSize>> bookSprayRequest(const std::shared_ptr<platform::Signal>& done,
                                                                        uint8_t localIndex, uint8_t remoteIndex)
      EXCLUDES(mu_);
  // The search goes on while its attempt probes and the engine is open.
  bool isSprayLiveLocked(const std::shared_ptr<platform::Signal>& done) const REQUIRES(mu_);
  // Closes every extra socket but `keep` and gives their budget back.
  void closeSpraySocketsLocked(const platform::PacketConn* keep) REQUIRES(mu_);

  const std::shared_ptr<platform::PacketConn> conn_;
  const std::shared_ptr<platform::Clock> clock_;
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
  std::map<Nonce, PendingProbe> pending_ GUARDED_BY(mu_);
  // One accepted probe, kept for replay rejection until its expiry.
  struct ReplayEntry {
    int64_t expires = 0;  // Unix milliseconds
    // Requests only: the source IP (unmapped) that holds the entry, the
    // order of acceptance (0 for responses) and, when this was the first
    // sighting of its nonce, that nonce.
    platform::IPAddr ip;
    uint64_t order = 0;
    std::optional<Nonce> firstNonce;
  };
  std::unordered_map<std::string, ReplayEntry> replay_ GUARDED_BY(mu_);
  // replay_ in expiry order, so that pruning costs what expires and nothing
  // more.
  std::set<std::pair<int64_t, std::string>> replayByExpiry_ GUARDED_BY(mu_);
  size_t replayRequests_ GUARDED_BY(mu_) = 0;  // entries of replay_ for requests
  uint64_t replayOrder_ GUARDED_BY(mu_) = 0;   // the last request entry's order
  // Request entries per source IP, oldest first, and the IPs by how many
  // they hold, so that the largest holder is found at once.
  std::map<platform::IPAddr, std::map<uint64_t, std::string>> requestsByIP_ GUARDED_BY(mu_);
  std::set<std::pair<size_t, platform::IPAddr>> requestHolders_ GUARDED_BY(mu_);
  // Nonces of accepted requests: a request proves only the first source it
  // came from, so a copy replayed from another port (which the replay
  // table, keyed by source, lets through) proves nothing. Each lives as
  // long as the replay entry of its first source.
  std::set<Nonce> requestNonces_ GUARDED_BY(mu_);
  // pending_ in expiry order. Answered or failed requests leave their entry
  // behind until it expires (the train adds at most kMaxPendingProbes per
  // attempt).
  std::multimap<int64_t, Nonce> pendingByExpiry_ GUARDED_BY(mu_);
  // Sources (unmapped) that got a triggered request this attempt.
  std::vector<platform::UDPAddr> triggeredSources_ GUARDED_BY(mu_);
  // Flows that proved themselves the peer's, unmapped, oldest proof first.
  struct PeerFlow {
    platform::UDPAddr addr;
    int64_t provedAt = 0;  // Unix milliseconds
  };
  std::vector<PeerFlow> peerFlows_ GUARDED_BY(mu_);
  // IPs (unmapped) that sent a valid request this attempt, oldest first.
  std::vector<platform::IPAddr> provenIPs_ GUARDED_BY(mu_);
  // Accepted responses whose IP has not sent a valid request yet, one per
  // IP (the latest), oldest first.
  struct HeldResponse {
    platform::UDPAddr source;
    uint8_t localIndex = 0;
    std::shared_ptr<platform::PacketConn> via;
  };
  std::vector<HeldResponse> heldResponses_ GUARDED_BY(mu_);
  // The socket the selected route's response came through; none while it
  // is the engine's own.
  std::shared_ptr<platform::PacketConn> selectedConn_ GUARDED_BY(mu_);
  // Every STUN server's answer of the last discovery, in the order asked.
  std::vector<wire::Endpoint> stunObservations_ GUARDED_BY(mu_);
  bool portSpray_ GUARDED_BY(mu_) = false;
  SprayRole sprayRole_ GUARDED_BY(mu_) = SprayRole::kNone;
  // The hard side's extra sockets, each holding one unit of the process's
  // budget until it is closed or handed over.
  std::vector<std::shared_ptr<platform::UDPSocket>> spraySockets_ GUARDED_BY(mu_);
  size_t sprayPending_ GUARDED_BY(mu_) = 0;  // search requests booked this attempt
  std::optional<platform::Signal> sprayReaderDone_ GUARDED_BY(mu_);
  std::thread sprayTask_ GUARDED_BY(mu_);
  std::thread sprayReaderTask_ GUARDED_BY(mu_);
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

// Whether a replay key names a request (kind 1).
bool isRequestReplayKey(std::string_view key);

// A probe source must carry an IP and a port, and the IP must be neither
// unspecified nor multicast.
bool validProbeSource(const platform::UDPAddr& source);

// The peer endpoint for the source of an accepted response, classified by
// the form the socket reports: public IPv4 (4-byte form) "srflx", global IPv6
// (16-byte form) "global-v6", anything else "host". An invalid source gives
// ErrProbeFromWrongPeer.
platform::Result<wire::Endpoint> endpointFromProbeSource(const platform::UDPAddr& source);

}  // namespace orbelune::engine
