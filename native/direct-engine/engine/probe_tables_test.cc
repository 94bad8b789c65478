// The engine's tables against whoever knows its capability, on a clock the
// test moves: the replay table's bound and expiry-ordered pruning, the end
// of acceptance at the peer's descriptor expiry, and the bound and age of
// the peer's proven flows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/engine_probes.h"
#include "testing/loopback.h"
#include "testing/manual_clock.h"

namespace orbelune::engine {
namespace {

using platform::Is;
using platform::IPAddr;
using platform::UDPAddr;
using testing::EngineProbes;

constexpr uint64_t kGeneration = 9;
constexpr int64_t kRemoteTTL = 60'000;

// An engine probing a peer that never answers, on a manual clock that
// stands still: the train waits before its first burst, so only the test
// feeds the engine. Answers go to `sink`.
class ProbeTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = testing::BindLoopbackUDP();
    sink_ = testing::BindLoopbackUDP();
    ASSERT_TRUE(socket_ && sink_);
    local_ = testing::MakeDescriptor(kGeneration, {testing::HostEndpoint(socket_->LocalAddr())}, 100'000, "e", "p");
    remote_ = testing::MakeDescriptor(kGeneration, {testing::HostEndpoint(sink_->LocalAddr())}, kRemoteTTL, "p", "e");
    clock_ = std::make_shared<testing::ManualClock>(platform::UnixMillis());
    auto e = NewEngine(socket_, local_, clock_);
    ASSERT_TRUE(e);
    engine_ = *e;
    ASSERT_TRUE(engine_->StartProbe(clock_->UnixMillis(), remote_));
  }

  // A valid request of the peer with a fresh nonce, expiring at `expiresAt`.
  std::vector<uint8_t> request(int64_t expiresAt) const {
    auto p = wire::newProbe(wire::kProbeRequest, kGeneration, expiresAt, testing::CapabilityOf(local_));
    auto bytes = p->MarshalBinary(clock_->UnixMillis());
    return {bytes->begin(), bytes->end()};
  }

  // Answers go to the sink, which never reads them; the kernel drops what
  // does not fit its buffer.
  UDPAddr from(uint16_t portOffset = 0) const {
    UDPAddr a = sink_->LocalAddr();
    a.port = static_cast<uint16_t>(a.port + portOffset);
    return a;
  }

  // A source of another IP; nothing listens there.
  static UDPAddr elsewhere(uint16_t port = 4000, uint8_t host = 9) { return UDPAddr{IPAddr::V4(127, 0, 0, host), port}; }

  std::shared_ptr<platform::UDPSocket> socket_, sink_;
  wire::Descriptor local_, remote_;
  std::shared_ptr<testing::ManualClock> clock_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(ProbeTablesTest, ReplayTableIsBoundedAndFreesRoomInExpiryOrder) {
  const int64_t t0 = clock_->UnixMillis();
  // Half of each IP's entries expire in 10 s, half in 50 s, interleaved, so
  // that only pruning by expiry (not by insertion order) frees the right
  // half. Two IPs fill the table exactly, each to its share.
  for (size_t i = 0; i < kMaxReplayRequests; ++i) {
    const int64_t expiry = t0 + (i % 2 == 0 ? 10'000 : 50'000);
    auto st = EngineProbes::Handle(*engine_, request(expiry), i % 2 == 0 ? from() : elsewhere(), t0);
    ASSERT_TRUE(st) << i << ": " << st.error().Message();
  }
  EXPECT_EQ(EngineProbes::ReplayRequests(*engine_), kMaxReplayRequests);

  // Once the first half has expired, what the table holds is the other half.
  const int64_t t1 = t0 + 10'000;
  ASSERT_TRUE(EngineProbes::Handle(*engine_, request(t0 + 50'000), from(), t1));
  EXPECT_EQ(EngineProbes::ReplayRequests(*engine_), kMaxReplayRequests / 2 + 1);
}

TEST_F(ProbeTablesTest, AFloodFromOneIPNeverLocksThePeerOut) {
  const int64_t t0 = clock_->UnixMillis();
  const int64_t expiry = t0 + 50'000;
  // One IP past its share: it pushes out only its own oldest entries, so
  // its first request is new again and its last one a replay.
  const std::vector<uint8_t> first = request(expiry);
  ASSERT_TRUE(EngineProbes::Handle(*engine_, first, elsewhere(), t0));
  std::vector<uint8_t> last;
  for (size_t i = 1; i <= kMaxReplayRequestsPerIP; ++i) {
    last = request(expiry);
    ASSERT_TRUE(EngineProbes::Handle(*engine_, last, elsewhere(), t0)) << i;
  }
  EXPECT_EQ(EngineProbes::ReplayRequests(*engine_), kMaxReplayRequestsPerIP);
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, last, elsewhere(), t0).error(), ErrReplayedProbe()));
  EXPECT_TRUE(EngineProbes::Handle(*engine_, first, elsewhere(), t0));
  EXPECT_EQ(EngineProbes::ReplayRequests(*engine_), kMaxReplayRequestsPerIP);

  // A second IP fills the rest of the table.
  std::vector<uint8_t> lastOther;
  for (size_t i = 0; i < kMaxReplayRequests - kMaxReplayRequestsPerIP; ++i) {
    lastOther = request(expiry);
    ASSERT_TRUE(EngineProbes::Handle(*engine_, lastOther, elsewhere(4001, 10), t0)) << i;
  }
  EXPECT_EQ(EngineProbes::ReplayRequests(*engine_), kMaxReplayRequests);

  // With the table full, the peer is still answered: the largest holder's
  // oldest entries make room, and the table stays at its bound.
  std::vector<uint8_t> peerLast;
  for (int i = 0; i < 10; ++i) {
    peerLast = request(expiry);
    ASSERT_TRUE(EngineProbes::Handle(*engine_, peerLast, from(), t0)) << i;
  }
  EXPECT_EQ(EngineProbes::ReplayRequests(*engine_), kMaxReplayRequests);
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, peerLast, from(), t0).error(), ErrReplayedProbe()));
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, last, elsewhere(), t0).error(), ErrReplayedProbe()));
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, lastOther, elsewhere(4001, 10), t0).error(), ErrReplayedProbe()));
}

TEST_F(ProbeTablesTest, NothingIsAcceptedOnceThePeersDescriptorExpired) {
  // Replay entries live no longer than the peer's descriptor, so a request
  // that outlives it (its own expiry is ours, up to 120 s ahead) must not
  // be taken once the table has forgotten it.
  const int64_t t0 = clock_->UnixMillis();
  const std::vector<uint8_t> late = request(t0 + kRemoteTTL + 20'000);
  ASSERT_TRUE(EngineProbes::Handle(*engine_, late, from(), t0));
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, late, from(), t0).error(), ErrReplayedProbe()));
  const int64_t afterRemote = remote_.ExpiresAt;
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, late, from(), afterRemote).error(), ErrProbeFromWrongPeer()));
  EXPECT_TRUE(Is(EngineProbes::Handle(*engine_, request(t0 + kRemoteTTL + 20'000), from(), afterRemote).error(),
                 ErrProbeFromWrongPeer()));
}

TEST_F(ProbeTablesTest, ProvenFlowsAreBoundedAndLapseWithAge) {
  const int64_t t0 = clock_->UnixMillis();
  const platform::Millis maxAge{30'000};
  // One flow more than the bound, each proved by its own request from its
  // own port: the oldest proof gives way.
  for (size_t i = 0; i <= kMaxPeerFlows; ++i) {
    ASSERT_TRUE(EngineProbes::Handle(*engine_, request(t0 + 50'000), from(static_cast<uint16_t>(100 + i)), t0));
  }
  EXPECT_FALSE(engine_->IsPeerFlow(from(100), maxAge));
  for (size_t i = 1; i <= kMaxPeerFlows; ++i) {
    EXPECT_TRUE(engine_->IsPeerFlow(from(static_cast<uint16_t>(100 + i)), maxAge)) << i;
  }
  // A fresh proof of a known flow makes it the newest: the next new flow
  // pushes out the one after it instead.
  ASSERT_TRUE(EngineProbes::Handle(*engine_, request(t0 + 50'000), from(101), t0));
  ASSERT_TRUE(EngineProbes::Handle(*engine_, request(t0 + 50'000), from(200), t0));
  EXPECT_TRUE(engine_->IsPeerFlow(from(101), maxAge));
  EXPECT_FALSE(engine_->IsPeerFlow(from(102), maxAge));

  // A proof counts while it is younger than the relay's lifetime.
  clock_->Advance(maxAge - platform::Millis(1));
  EXPECT_TRUE(engine_->IsPeerFlow(from(200), maxAge));
  clock_->Advance(platform::Millis(1));
  EXPECT_FALSE(engine_->IsPeerFlow(from(200), maxAge));
  EXPECT_TRUE(engine_->IsPeerFlow(from(200), maxAge + platform::Millis(1)));
}

}  // namespace
}  // namespace orbelune::engine
