// The port-spray search, an extension that both hosts switch on: the side
// behind a NAT that maps every destination to its own random port ("hard")
// opens many extra sockets and sends from each to the other side's one
// public endpoint, so that its NAT holds many mappings that accept that
// endpoint; the side behind a NAT that keeps one port for every destination
// ("easy") sends to random ports of the hard side's public IP, opening its
// own NAT for each port it tries. One hit on any mapping forms the route.
// With N mappings and M tries the chance is 1 - (1 - N/64512)^M: 98% after
// 1,024 tries with 256 mappings, 99.97% after 2,048.
//
// This file holds the pure parts: who takes which role, the pacing, the
// ports tried, and the process-wide budget of extra sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "wire/endpoint.h"

namespace orbelune::engine {

// What a side's own STUN observations, or the srflx candidates it
// published, say of its NAT.
enum class NatKind {
  kUnknown,  // fewer than two observations, several IPs, or a sequence
  kOnePort,  // one port for every destination seen
  kRandom,   // a different port per destination, in no sequence
};

// The part this side plays in the search, if any.
enum class SprayRole {
  kNone,
  kHard,  // this side is behind the random NAT: extra sockets
  kEasy,  // this side keeps one port: tries random ports of the peer
};

// At most this many extra sockets per process at a time (all sessions).
inline constexpr size_t kMaxSpraySockets = 256;
// At most this many requests of the easy side per attempt.
inline constexpr size_t kMaxEasySprayProbes = 2048;
// The hard side sends one request from every socket per round, this many
// rounds, kHardSprayRoundGap apart, while the easy side may still search.
inline constexpr int kHardSprayRounds = 8;
inline constexpr platform::Millis kHardSprayRoundGap{2000};
// Requests booked in the pending table by a search, either side: the
// bound of its own that the spray adds to the train's.
inline constexpr size_t kMaxSprayPending = kMaxSpraySockets * kHardSprayRounds;
static_assert(kMaxSprayPending >= kMaxEasySprayProbes);
// The lowest port the easy side tries: below it lie the ports that systems
// keep for services, which NATs do not hand out.
inline constexpr uint16_t kLowestSprayPort = 1024;

// The kind of NAT that a side's own STUN observations (every server's
// answer, in the order asked) show: one public IPv4 address in all of them,
// and either one port for all (kOnePort) or at least two different ports
// that PredictPortCandidates finds no sequence in (kRandom).
NatKind OwnNatKind(std::span<const wire::Endpoint> observations);

// The kind of NAT that the peer's published endpoints show, from its IPv4
// "srflx" candidates alone: one public IP, and one port (kOnePort) or ports
// that neither match nor follow one step when sorted (kRandom). A sequential
// NAT's observed and predicted ports form such a step.
NatKind PeerNatKind(std::span<const wire::Endpoint> peerEndpoints);

// The role: hard against a one-port peer, easy against a random peer; none
// when both are random (a search of about 65,000 tries a side), both keep
// one port (their server-reflexive addresses meet already) or either is
// unknown.
SprayRole DecideSprayRole(NatKind own, NatKind peer);

// The pause after the easy side's try `i` (0-based): 1 ms for the first
// 1,024 (about one second for 98%), 2 ms after, so that the search lasts
// about 3 s and still meets a hard side that started up to a few seconds
// later.
platform::Millis easySprayGap(size_t i);

// `count` different ports from kLowestSprayPort to 65535 in random order.
platform::Result<std::vector<uint16_t>> randomSprayPorts(size_t count);

// Takes up to `want` extra sockets from the process's budget and returns
// how many were granted; ReleaseSpraySockets gives them back.
size_t acquireSpraySockets(size_t want);
void releaseSpraySockets(size_t count);

}  // namespace orbelune::engine
