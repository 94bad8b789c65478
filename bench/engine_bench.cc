// Figures of the probe path: connection latency of two engines on loopback,
// handleProbe throughput, and connection under a junk flood.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/engine_probes.h"
#include "testing/loopback.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::IPAddr;
using platform::MonoClock;
using platform::UDPAddr;

struct EnginePair {
  std::shared_ptr<platform::UDPSocket> socketA = testing::BindLoopbackUDP();
  std::shared_ptr<platform::UDPSocket> socketB = testing::BindLoopbackUDP();
  wire::Descriptor descA = testing::MakeDescriptor(1, {testing::HostEndpoint(socketA->LocalAddr())}, 60'000, "a", "b");
  wire::Descriptor descB = testing::MakeDescriptor(1, {testing::HostEndpoint(socketB->LocalAddr())}, 60'000, "b", "a");
  std::shared_ptr<Engine> a = *NewEngine(socketA, descA);
  std::shared_ptr<Engine> b = *NewEngine(socketB, descB);

  // Seconds from StartProbe on both until both are connected, or -1.
  double connect() {
    const auto start = MonoClock::now();
    if (!a->StartProbe(platform::UnixMillis(), descB) || !b->StartProbe(platform::UnixMillis(), descA)) return -1;
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5)).first;
    if (!a->WaitRoute(ctx).second || !b->WaitRoute(ctx).second) return -1;
    return std::chrono::duration<double>(MonoClock::now() - start).count();
  }
};

// The first burst leaves 20 ms after StartProbe; a connection needs one
// request and one response each way after that.
void BM_ConnectLatency(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    EnginePair pair;
    const double seconds = pair.connect();
    if (seconds < 0) {
      state.SkipWithError("engines did not connect");
      return;
    }
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_ConnectLatency)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// An engine that is probing a silent sink, so that handleProbe runs every
// check against a live attempt.
struct ProbingEngine {
  std::shared_ptr<platform::UDPSocket> socket = testing::BindLoopbackUDP();
  std::shared_ptr<platform::UDPSocket> sink = testing::BindLoopbackUDP();
  wire::Descriptor local = testing::MakeDescriptor(1, {testing::HostEndpoint(socket->LocalAddr())}, 60'000, "a", "b");
  wire::Descriptor remote = testing::MakeDescriptor(1, {testing::HostEndpoint(sink->LocalAddr())}, 60'000, "b", "a");
  std::shared_ptr<Engine> engine = *NewEngine(socket, local);

  ProbingEngine() { (void)engine->StartProbe(platform::UnixMillis(), remote); }

  std::vector<uint8_t> request() const {
    auto p = wire::newProbe(wire::kProbeRequest, 1, local.ExpiresAt, testing::CapabilityOf(local));
    auto bytes = p->MarshalBinary(platform::UnixMillis());
    return {bytes->begin(), bytes->end()};
  }
};

// Junk: random bytes of probe size, random bytes of another size, and a
// well-formed probe whose capability is wrong (the most work a stranger
// without the capability can cause).
void BM_HandleProbeJunk(benchmark::State& state) {
  ProbingEngine e;
  std::vector<uint8_t> junk;
  switch (state.range(0)) {
    case 0:
      junk.resize(68);
      (void)platform::RandomBytes(junk);
      state.SetLabel("random 68 bytes");
      break;
    case 1:
      junk.resize(512);
      (void)platform::RandomBytes(junk);
      state.SetLabel("random 512 bytes");
      break;
    default: {
      auto p = wire::newProbe(wire::kProbeRequest, 1, e.local.ExpiresAt, testing::CapabilityOf(e.remote));
      auto bytes = p->MarshalBinary(platform::UnixMillis());
      junk.assign(bytes->begin(), bytes->end());
      state.SetLabel("probe with a wrong capability");
    }
  }
  const UDPAddr source = e.sink->LocalAddr();
  const int64_t now = platform::UnixMillis();
  for (auto _ : state) benchmark::DoNotOptimize(testing::EngineProbes::Handle(*e.engine, junk, source, now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleProbeJunk)->Arg(0)->Arg(1)->Arg(2);

// Valid requests, each with its own nonce, answered to a sink socket.
void BM_HandleProbeValid(benchmark::State& state) {
  ProbingEngine e;
  constexpr size_t kRequests = 100'000;
  std::vector<std::vector<uint8_t>> requests;
  requests.reserve(kRequests);
  for (size_t i = 0; i < kRequests; ++i) requests.push_back(e.request());
  const UDPAddr source = e.sink->LocalAddr();
  const int64_t now = platform::UnixMillis();
  size_t i = 0;
  for (auto _ : state) {
    if (!testing::EngineProbes::Handle(*e.engine, requests[i++ % kRequests], source, now)) {
      state.SkipWithError("valid request refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleProbeValid)->Iterations(kMaxReplayRequests);

// Two engines connect while a third socket floods one of them with junk at
// about 100,000 datagrams per second. Connections within the first three
// bursts take under 320 ms.
void BM_ConnectUnderFlood(benchmark::State& state) {
  double worst = 0;
  int withinThreeBursts = 0;
  int runs = 0;
  for (auto _ : state) {
    EnginePair pair;
    auto flooder = testing::BindLoopbackUDP();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    const UDPAddr target = pair.socketA->LocalAddr();
    std::thread flood([&] {
      std::vector<uint8_t> junk(68);
      (void)platform::RandomBytes(junk);
      // 100 datagrams per millisecond, paced; bounded to 5 s whatever happens.
      const auto start = MonoClock::now();
      auto next = start;
      while (!stop.load() && MonoClock::now() - start < std::chrono::seconds(5)) {
        for (int i = 0; i < 100; ++i) {
          if (flooder->WriteTo(junk, target)) sent.fetch_add(1);
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the flood is on before probing starts
    const double seconds = pair.connect();
    stop = true;
    flood.join();
    if (seconds < 0) {
      state.SkipWithError("engines did not connect under flood");
      return;
    }
    ++runs;
    if (seconds < 0.32) ++withinThreeBursts;
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
    state.counters["flood_per_s"] = static_cast<double>(sent.load()) / (0.05 + seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
  state.counters["within_3_bursts"] = runs ? static_cast<double>(withinThreeBursts) / runs : 0;
}
BENCHMARK(BM_ConnectUnderFlood)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbelune::engine

BENCHMARK_MAIN();
