// WaitRoute, TakeSelectedConn and Close from several threads at once, while
// two engines connect. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/loopback.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::Is;
using platform::UDPAddr;

struct Pair {
  std::shared_ptr<Engine> a, b;
  wire::Descriptor descA, descB;

  Pair() {
    auto socketA = testing::BindLoopbackUDP();
    auto socketB = testing::BindLoopbackUDP();
    descA = testing::MakeDescriptor(9, {testing::HostEndpoint(socketA->LocalAddr())}, 60'000, "peer-a", "peer-b");
    descB = testing::MakeDescriptor(9, {testing::HostEndpoint(socketB->LocalAddr())}, 60'000, "peer-b", "peer-a");
    a = *NewEngine(socketA, descA);
    b = *NewEngine(socketB, descB);
  }
  void start() {
    EXPECT_TRUE(a->StartProbe(platform::UnixMillis(), descB));
    EXPECT_TRUE(b->StartProbe(platform::UnixMillis(), descA));
  }
};

// Every outcome a waiter may see while the engine connects and closes.
void expectWaitOutcome(const RouteState& state, const platform::Status& st) {
  if (st) {
    EXPECT_EQ(state.Status, kRouteConnected);
    EXPECT_EQ(state.Reason, kReasonBidirectionalProbe);
  } else if (Is(st.error(), ErrDirectRouteUnavailable()) && state.Status == kRouteIdle) {
    EXPECT_EQ(state.Reason, "");  // before StartProbe, or StartProbe came after Close
  } else if (Is(st.error(), ErrDirectRouteUnavailable())) {
    EXPECT_EQ(state.Status, kRouteUnavailable);
    EXPECT_EQ(state.Reason, kReasonClosed);
  } else {
    EXPECT_TRUE(Is(st.error(), platform::ErrDeadlineExceeded()) || Is(st.error(), platform::ErrCanceled()))
        << st.error().Message();
    EXPECT_EQ(state, RouteState{});
  }
}

TEST(EngineConcurrencyTest, WaitTakeAndCloseRace) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pair pair;
    // Even rounds probe before the threads start, odd rounds while they run.
    if (round % 2 == 0) pair.start();
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    auto [cancelled, cancel] = Context::WithCancel(Context::Background());
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i, cancelled = cancelled] {
        Context ctx = i == 0 ? cancelled : Context::WithTimeout(Context::Background(), std::chrono::seconds(5)).first;
        auto [state, st] = pair.a->WaitRoute(ctx);
        expectWaitOutcome(state, st);
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        auto [state, st] = pair.a->WaitRoute(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
        auto got = pair.a->TakeSelectedConn();
        if (got) {
          ++taken;
          EXPECT_EQ(got->Peer, state.Peer);
          return;
        }
        EXPECT_TRUE(Is(got.error(), ErrEngineClosed()) || Is(got.error(), ErrEngineBusy()) ||
                    Is(got.error(), ErrRouteNotConnected()))
            << got.error().Message();
      });
    }
    threads.emplace_back([&, round] {
      // Close at a different moment each round: before, during or after the
      // connection and the hand-off.
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
      EXPECT_TRUE(pair.a->Close());
      EXPECT_TRUE(pair.a->Close());
    });
    if (round % 2 == 1) pair.start();
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_LE(taken.load(), 1);
    const RouteState final = pair.a->State();
    EXPECT_NE(final.Reason, kReasonClosed);
  }
}

TEST(EngineConcurrencyTest, ConcurrentClosesAndStartsLeaveOneOutcome) {
  for (int round = 0; round < 20; ++round) {
    Pair pair;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        if (pair.a->StartProbe(platform::UnixMillis(), pair.descB)) ++started;
      });
    }
    threads.emplace_back([&] { EXPECT_TRUE(pair.a->Close()); });
    threads.emplace_back([&] { EXPECT_TRUE(pair.a->Close()); });
    for (auto& t : threads) t.join();
    EXPECT_LE(started.load(), 1);
    // Destroying the engine joins whatever tasks it started.
    pair.a.reset();
  }
}

}  // namespace
}  // namespace orbelune::engine
