/*
 * Sorts each side's NAT into a kind from the ports seen at its public IPv4 address, and turns the
 * pair of kinds into this side's part in the port search. It also supplies what a search draws on:
 * the pause between tries, a shuffled list of distinct ports, and a share of the extra sockets.
 * The socket count is the one piece of state shared across the process, under its own mutex; what
 * is acquired has to be released, or later searches are granted fewer.
 */
#include "engine/spray.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "engine/srflx_candidates.h"
#include "platform/mutex.h"
#include "platform/random.h"

namespace orbelune::engine {

namespace {

constexpr size_t kFastEasyProbes = 1024;
constexpr int kMaxPortStep = 4;  // as the prediction of sequential NATs

// The process's extra sockets; every engine draws on the same budget.
struct SprayBudget {
  platform::Mutex mu;  // guards inUse
  size_t inUse GUARDED_BY(mu) = 0;
};

SprayBudget& budget() {
  // Never destroyed: engines may release sockets during static destruction.
  static SprayBudget* b = new SprayBudget;
  return *b;
}

// The IPv4 address all endpoints share, when they are all IPv4 and share one.
std::optional<platform::IPAddr> oneIPv4(std::span<const wire::Endpoint> endpoints) {
  std::optional<platform::IPAddr> ip;
  for (const auto& ep : endpoints) {
    const auto parsed = platform::IPAddr::Parse(ep.Address);
    if (!parsed || !parsed->Unmap().Is4()) return std::nullopt;
    // Compared unmapped, so an IPv4-mapped IPv6 form equals its plain IPv4 form. An empty list
    // also ends with no address.
    if (ip && *ip != parsed->Unmap()) return std::nullopt;
    ip = parsed->Unmap();
  }
  return ip;
}

}  // namespace

NatKind OwnNatKind(std::span<const wire::Endpoint> observations) {
  if (observations.size() < 2) return NatKind::kUnknown;
  const auto ip = oneIPv4(observations);
  if (!ip || !wire::isPublicIPv4(*ip)) return NatKind::kUnknown;
  const bool onePort = std::all_of(observations.begin(), observations.end(),
                                   [&](const wire::Endpoint& ep) { return ep.Port == observations.front().Port; });
  if (onePort) return NatKind::kOnePort;
  // A repeated port among different ones is no NAT we know: leave it.
  std::unordered_set<uint16_t> ports;
  for (const auto& ep : observations) ports.insert(ep.Port);
  // Ports 4001, 4001 and 52777 leave two in the set for three observations, so the kind stays
  // unknown.
  if (ports.size() != observations.size()) return NatKind::kUnknown;
  return PredictPortCandidates(observations).empty() ? NatKind::kRandom : NatKind::kUnknown;
}

NatKind PeerNatKind(std::span<const wire::Endpoint> peerEndpoints) {
  std::vector<wire::Endpoint> srflx;
  for (const auto& ep : peerEndpoints) {
    const auto ip = platform::IPAddr::Parse(ep.Address);
    if (ep.Type == wire::kEndpointSrflx && ip && ip->Unmap().Is4()) srflx.push_back(ep);
  }
  if (srflx.empty()) return NatKind::kUnknown;
  const auto ip = oneIPv4(srflx);
  if (!ip || !wire::isPublicIPv4(*ip)) return NatKind::kUnknown;
  std::vector<int> ports;
  for (const auto& ep : srflx) ports.push_back(ep.Port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.size() == 1) return NatKind::kOnePort;
  // At least two distinct ports remain here, so both indices exist. Sorted 40001, 40002, 40003
  // keep step 1 and count as a sequence; 1111 and 50999 differ by 49888 and count as random.
  const int step = ports[1] - ports[0];
  bool sequence = step <= kMaxPortStep;
  for (size_t i = 2; sequence && i < ports.size(); ++i) sequence = ports[i] - ports[i - 1] == step;
  return sequence ? NatKind::kUnknown : NatKind::kRandom;
}

// Swapping the arguments swaps hard and easy, so two sides that classify both NATs alike take
// opposite parts.
SprayRole DecideSprayRole(NatKind own, NatKind peer) {
  if (own == NatKind::kRandom && peer == NatKind::kOnePort) return SprayRole::kHard;
  if (own == NatKind::kOnePort && peer == NatKind::kRandom) return SprayRole::kEasy;
  return SprayRole::kNone;
}

platform::Millis easySprayGap(size_t i) { return platform::Millis(i < kFastEasyProbes ? 1 : 2); }

platform::Result<std::vector<uint16_t>> randomSprayPorts(size_t count) {
  constexpr size_t kRange = 65536 - kLowestSprayPort;
  // Only distinct ports are collected, so a count above the 64512 available would never be reached
  // and the loop would not end.
  count = std::min(count, kRange);
  std::vector<uint16_t> ports;
  ports.reserve(count);
  std::unordered_set<uint16_t> seen;
  std::array<uint8_t, 512> random{};
  // Starting at the end makes the first pass fill the buffer.
  size_t at = random.size();
  while (ports.size() < count) {
    if (at + 2 > random.size()) {
      if (auto st = platform::RandomBytes(random); !st) return platform::Fail(st.error());
      at = 0;
    }
    const uint16_t draw = static_cast<uint16_t>(random[at] << 8 | random[at + 1]);
    at += 2;
    // Uniform over the range: draws past the last whole multiple are
    // thrown away.
    if (draw >= 65536 - 65536 % kRange) continue;
    // 65536 % 64512 is 1024, so draws from 64512 up were dropped; kept, they would make ports 1024
    // to 2047 twice as likely. Draw 64511 gives port 65535.
    const auto port = static_cast<uint16_t>(kLowestSprayPort + draw % kRange);
    if (seen.insert(port).second) ports.push_back(port);
  }
  return ports;
}

size_t acquireSpraySockets(size_t want) {
  SprayBudget& b = budget();
  platform::MutexLock lock(b.mu);
  // Never waits and may grant zero: with 200 in use, a wish for 100 gets 56. Reading and adding
  // under one lock keeps inUse within the limit, so the unsigned subtraction cannot wrap.
  const size_t granted = std::min(want, kMaxSpraySockets - b.inUse);
  b.inUse += granted;
  return granted;
}

void releaseSpraySockets(size_t count) {
  SprayBudget& b = budget();
  platform::MutexLock lock(b.mu);
  // Capped so that the unsigned count stops at zero instead of wrapping.
  b.inUse -= std::min(count, b.inUse);
}

}  // namespace orbelune::engine
