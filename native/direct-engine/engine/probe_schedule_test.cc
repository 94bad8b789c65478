// The full probe train against a silent peer: 16 bursts over about 20 s.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/loopback.h"
#include "testing/probe_peer.h"

namespace orbelune::engine {
namespace {

using platform::MonoClock;
using std::chrono::milliseconds;

TEST(ProbeScheduleTest, SilentPeerTimesOutAfterSixteenBursts) {
  auto peer = *testing::ProbePeer::Bind();
  auto conn = testing::BindLoopbackUDP();
  ASSERT_TRUE(conn);
  auto local = testing::MakeDescriptor(3, {testing::HostEndpoint(conn->LocalAddr())});
  auto remote = testing::MakeDescriptor(3, {testing::HostEndpoint(peer->Addr())}, 60'000, "peer-b", "peer-a");
  auto engine = NewEngine(conn, local);
  ASSERT_TRUE(engine);

  const auto start = MonoClock::now();
  ASSERT_TRUE((*engine)->StartProbe(platform::UnixMillis(), remote));
  std::vector<MonoClock::time_point> arrivals;
  // Each request arrives within 1.5 s of the one before; 2 s of silence
  // after the sixteenth means the train has stopped sending.
  while (peer->NextProbe(wire::kProbeRequest, std::chrono::seconds(2))) arrivals.push_back(MonoClock::now());
  auto [state, st] = (*engine)->WaitRoute(platform::Context::WithTimeout(platform::Context::Background(),
                                                                         std::chrono::seconds(10)).first);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(MonoClock::now() - start);

  ASSERT_EQ(arrivals.size(), 16u);
  EXPECT_EQ(state.Status, kRouteUnavailable);
  EXPECT_EQ(state.Reason, kReasonProbeTimeout);
  EXPECT_TRUE(platform::Is(st.error(), ErrDirectRouteUnavailable()));
  // Sleeps never end early: the schedule's lower bounds hold on any machine.
  EXPECT_GE(elapsed, milliseconds(19'920));
  EXPECT_GE(arrivals[5] - arrivals[4], milliseconds(1'500));
  EXPECT_GE(arrivals[4] - arrivals[0], milliseconds(400));
  RecordProperty("timeout_after_ms", static_cast<int>(elapsed.count()));
}

}  // namespace
}  // namespace orbelune::engine
