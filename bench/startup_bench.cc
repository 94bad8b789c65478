// Start-up cost of the engine process: how long a freshly started engine takes
// to acknowledge the hello, and how much memory it holds afterwards.
//
//   BM_SpawnToAck   process start (exec, loading) plus the handshake
//   BM_HelloToAck   from writing the hello to reading the acknowledgement,
//                   once the new process waits on standard input
// Counter rss_KiB: VmRSS after the acknowledgement (the largest seen).
// Targets: hello to acknowledgement under 5 ms, resident memory under 4 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/process.h"

namespace {

using orbelune::testing::EngineProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "benchmarkbenchmarkbenchmark_0123";
const std::string kHello = R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kToken +
                           R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})";

// True once the process sits in read(2) on file descriptor 0, as
// /proc/<pid>/syscall shows ("0 0x0 ..."). Bounded by the deadline.
bool waitUntilReading(pid_t pid, Clock::time_point deadline) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  while (Clock::now() < deadline) {
    std::ifstream f(path);
    std::string nr, fd;
    if (f >> nr >> fd && nr == "0" && fd == "0x0") return true;
  }
  return false;
}

void run(benchmark::State& state, bool waitForReader) {
  long maxRss = 0;
  for (auto _ : state) {
    EngineProcess::Options options;
    options.env = EngineProcess::GateEnv();
    const auto spawned = Clock::now();
    auto p = EngineProcess::Start(std::move(options));
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    if (waitForReader && !waitUntilReading((*p)->pid(), Clock::now() + 5s)) {
      state.SkipWithError("the engine never waited on standard input");
      return;
    }
    const auto start = waitForReader ? Clock::now() : spawned;
    if (!(*p)->WriteLine(kHello)) {
      state.SkipWithError("write failed");
      return;
    }
    auto ack = (*p)->ReadLine(10s);
    const auto stop = Clock::now();
    if (!ack || ack->find("direct-shell-hello-ack-v1") == std::string::npos) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (auto rss = (*p)->ResidentKiB()) maxRss = std::max(maxRss, *rss);
    const auto outcome = (*p)->Finish(10s);
    if (!outcome.exited || outcome.exitStatus != 0 || !outcome.err.empty()) {
      state.SkipWithError("unclean exit");
      return;
    }
  }
  state.counters["rss_KiB"] = static_cast<double>(maxRss);
}

void BM_SpawnToAck(benchmark::State& state) { run(state, false); }
void BM_HelloToAck(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_SpawnToAck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_HelloToAck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
