// The full probe train against a silent peer, on a clock the test moves:
// 16 bursts at the schedule's offsets, then the timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/loopback.h"
#include "testing/manual_clock.h"
#include "testing/probe_peer.h"

namespace orbelune::engine {
namespace {

using platform::Millis;

TEST(ProbeScheduleTest, OffsetsFollowFromTheGaps) {
  const std::vector<int64_t> want = {20,   120,  220,  320,  420,   1920,  3420,  4920,
                                     6420, 7920, 9420, 10920, 12420, 13920, 15420, 16920};
  for (int burst = 0; burst < 16; ++burst) EXPECT_EQ(probeBurstOffset(burst).count(), want[burst]) << burst;
  EXPECT_EQ((probeBurstOffset(15) + probeGapAfter(15)).count(), 19'920) << "the attempt times out";
}

TEST(ProbeScheduleTest, SilentPeerTimesOutAfterSixteenBursts) {
  auto peer = *testing::ProbePeer::Bind();
  auto conn = testing::BindLoopbackUDP();
  ASSERT_TRUE(conn);
  auto local = testing::MakeDescriptor(3, {testing::HostEndpoint(conn->LocalAddr())});
  auto remote = testing::MakeDescriptor(3, {testing::HostEndpoint(peer->Addr())}, 60'000, "peer-b", "peer-a");
  auto clock = std::make_shared<testing::ManualClock>(platform::UnixMillis());
  auto engine = NewEngine(conn, local, clock);
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->StartProbe(clock->UnixMillis(), remote));

  // Each sleep of the train is let pass in full; each burst's one request
  // then arrives, with a fresh nonce.
  std::set<std::array<uint8_t, wire::kProbeNonceSize>> nonces;
  for (int burst = 0; burst < 16; ++burst) {
    SCOPED_TRACE(burst);
    ASSERT_TRUE(clock->AwaitWaits(burst + 1, std::chrono::seconds(10)));
    clock->Advance(clock->Waits().back());
    auto request = peer->NextProbe(wire::kProbeRequest, std::chrono::seconds(10));
    ASSERT_TRUE(request) << request.error().Message();
    nonces.insert(request->probe.Nonce);
  }
  EXPECT_EQ(nonces.size(), 16u);
  EXPECT_EQ((*engine)->State().Status, kRouteProbing);

  ASSERT_TRUE(clock->AwaitWaits(17, std::chrono::seconds(10)));
  std::vector<Millis> waits;
  for (auto w : clock->Waits()) waits.push_back(std::chrono::duration_cast<Millis>(w));
  std::vector<Millis> want = {Millis(20)};
  for (int burst = 0; burst < 16; ++burst) want.push_back(probeGapAfter(burst));
  EXPECT_EQ(waits, want);
  clock->Advance(waits.back());
  auto [state, st] = (*engine)->WaitRoute(
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(10)).first);
  EXPECT_EQ(state.Status, kRouteUnavailable);
  EXPECT_EQ(state.Reason, kReasonProbeTimeout);
  EXPECT_TRUE(platform::Is(st.error(), ErrDirectRouteUnavailable()));
}

}  // namespace
}  // namespace orbelune::engine
