// Figures of STUN discovery: a run against two answering servers beside the
// bare round trips it is made of, and the CPU spent waiting on a silent one.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "engine/engine.h"
#include "platform/stun/builder.h"
#include "platform/stun/message.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/loopback.h"
#include "testing/stun_responder.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::IPAddr;
using platform::UDPAddr;
namespace stun = platform::stun;

const UDPAddr kPublic = *UDPAddr::Parse("198.51.100.7:40000");

std::unique_ptr<testing::STUNResponder> responder(std::vector<testing::STUNReply> replies) {
  return *testing::STUNResponder::Start(testing::STUNResponderOptions{.replies = std::move(replies), .mapped = kPublic});
}

// The baseline: the same two request/response round trips on a bare socket.
void BM_BareRoundTrips(benchmark::State& state) {
  auto a = responder({testing::STUNReply::kSuccess});
  auto b = responder({testing::STUNReply::kSuccess});
  auto socket = testing::BindLoopbackUDP();
  std::array<uint8_t, 2048> buf{};
  for (auto _ : state) {
    for (const auto& server : {a->Addr(), b->Addr()}) {
      const auto request = stun::EncodeBindingRequest(*stun::NewTransactionID());
      (void)socket->WriteTo(request, server);
      auto got = socket->ReadFrom(buf);
      benchmark::DoNotOptimize(got);
    }
  }
}
BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMicrosecond);

void BM_DiscoverTwoServers(benchmark::State& state) {
  auto a = responder({testing::STUNReply::kSuccess});
  auto b = responder({testing::STUNReply::kSuccess});
  const std::vector<UDPAddr> servers = {a->Addr(), b->Addr()};
  auto socket = testing::BindLoopbackUDP();
  auto engine = *NewEngine(socket, testing::MakeDescriptor(1, {testing::HostEndpoint(socket->LocalAddr())}));
  for (auto _ : state) {
    auto [found, st] = engine->DiscoverSTUN(Context::Background(), servers);
    if (!st || found.size() != 1) {
      state.SkipWithError("discovery failed");
      break;
    }
  }
}
BENCHMARK(BM_DiscoverTwoServers)->Unit(benchmark::kMicrosecond);

// A wait of 200 ms on a server that never answers: the reported CPU time
// (all threads of the process) is what the wait costs.
void BM_SilentServerWait(benchmark::State& state) {
  auto silent = responder({});
  const std::vector<UDPAddr> servers = {silent->Addr()};
  auto socket = testing::BindLoopbackUDP();
  auto engine = *NewEngine(socket, testing::MakeDescriptor(1, {testing::HostEndpoint(socket->LocalAddr())}));
  for (auto _ : state) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    benchmark::DoNotOptimize(engine->DiscoverSTUN(ctx, servers));
    cancel();
  }
}
BENCHMARK(BM_SilentServerWait)->MeasureProcessCPUTime()->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbelune::engine

BENCHMARK_MAIN();
