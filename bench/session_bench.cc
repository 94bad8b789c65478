// Whole sessions of the real engine, on loopback-fast links inside network
// namespaces the benchmark makes (see testing/two_host_lab.h), with STUN
// servers that answer at once.
//
//   BM_StartToSignal        from writing a start command to reading the
//                           session's published descriptor
//   BM_SignalsToConnected   from delivering both remote signals to reading
//                           both "connected" events (target: under 50 ms)
//   BM_SixConnected         one engine holding six connected sessions:
//                           counters rss_KiB (target: under 8 MiB) and
//                           threads
//   BM_IdleWithSixWaiting   CPU time an engine with six sessions waiting for
//                           their peers uses over 10 s (target: under 10 ms),
//                           counter cpu_us; threads
//
// Needs root (network namespaces); skips otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/two_host_lab.h"

namespace orbelune::cmd {
namespace {

using lab::EngineHost;
using lab::StartParams;
using lab::TwoHostLab;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each engine is started with its own token, and every command sent to it is built with that same
// token, so A and B must not be mixed up.
const std::string kTokenA = "BenchmarkHostA_0123456789abcdefghij";
const std::string kTokenB = "BenchmarkHostB_0123456789abcdefghij";

// The lab, made once for all benchmarks.
TwoHostLab* labOrSkip(benchmark::State& state) {
  // Both statics outlive the call: later benchmarks reuse the lab, and after a failure they skip
  // with the stored reason instead of trying to build it again.
  static std::unique_ptr<TwoHostLab> made;
  static std::string why;
  if (!made && why.empty()) {
    if (auto unavailable = testing::NetnsUnavailable()) {
      why = *unavailable;
    } else if (auto lab = TwoHostLab::Create()) {
      made = std::move(*lab);
    } else {
      why = lab.error().Message();
    }
  }
  // SkipWithError only marks the state and does not leave the benchmark, so a caller must return
  // when it gets null.
  if (!made) state.SkipWithError(why.c_str());
  return made.get();
}

// Returns null after marking the state as skipped with the engine's error. The caller owns the
// host and must return on null before entering or continuing its loop.
std::unique_ptr<EngineHost> startHost(benchmark::State& state, const testing::Netns& ns, const std::string& token) {
  auto host = EngineHost::Start(ns, token);
  if (!host) {
    state.SkipWithError(host.error().Message().c_str());
    return nullptr;
  }
  return std::move(*host);
}

// Session i between A (party "a<i>") and B (party "b<i>").
StartParams paramsA(int i, uint64_t generation) {
  StartParams s;
  s.from = "a" + std::to_string(i);
  s.to = "b" + std::to_string(i);
  // The names follow from i: for i = 2 the parties are "a2" and "b2", with incarnations "inc-a2"
  // and "inc-b2", so different values of i never share a party.
  s.fromIncarnation = "inc-" + s.from;
  s.toIncarnation = "inc-" + s.to;
  s.generation = generation;
  return s;
}

StartParams paramsB(int i, uint64_t generation) {
  // Derived from A's parameters so that both ends describe the same session; only the STUN server
  // is then set separately for B.
  StartParams s = paramsA(i, generation).mirrored();
  s.stunURLs = {"stun:192.0.2.2:3478"};
  return s;
}

// Sum of the CPU time of every thread of the process, from schedstat.
std::chrono::nanoseconds cpuTime(pid_t pid) {
  std::chrono::nanoseconds total{0};
  std::error_code ec;
  // With the error code overload, a process directory that can't be opened gives an empty loop and
  // a total of zero.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    long long ns = 0;
    // The first field of schedstat is the time spent on the CPU in nanoseconds. A thread that ends
    // before its file is read adds nothing.
    if (f >> ns) total += std::chrono::nanoseconds(ns);
  }
  return total;
}

int threadCount(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    // "Threads:" is 8 characters long, so substr(8) leaves the tab and the number, and stoi skips
    // the tab: "Threads:\t7" gives 7.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  // Reached when the status file can't be read or has no such line.
  return -1;
}

void BM_StartToSignal(benchmark::State& state) {
  TwoHostLab* net = labOrSkip(state);
  if (net == nullptr) return;
  auto a = startHost(state, net->A(), kTokenA);
  if (!a) return;
  uint64_t generation = 0;
  for (auto _ : state) {
    // The same two parties are used in every iteration, so the generation rises from 1 to tell the
    // sessions apart. The command is built before the clock starts.
    const StartParams params = paramsA(0, ++generation);
    const std::string command = lab::startCommand(kTokenA, params);
    const auto start = Clock::now();
    if (!a->send(command)) {
      state.SkipWithError("start not sent");
      return;
    }
    auto signal = a->waitFor("signal descriptor", 10s);
    // Taken before the result is checked, so error handling is not part of the measured time.
    const auto stop = Clock::now();
    if (!signal) {
      state.SkipWithError(signal.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    // The session is retired outside the measured time, and the wait makes sure it is gone before
    // the next iteration starts another between the same parties.
    if (!a->send(lab::retireCommand(kTokenA, params.to, params.generation)) ||
        !a->waitFor("peer-status unavailable generation-retired", 10s)) {
      state.SkipWithError("retire failed");
      return;
    }
  }
  a->finish(10s);
}

void BM_SignalsToConnected(benchmark::State& state) {
  TwoHostLab* net = labOrSkip(state);
  if (net == nullptr) return;
  auto a = startHost(state, net->A(), kTokenA);
  auto b = startHost(state, net->B(), kTokenB);
  // Either start may have failed and has then already marked the state, so returning is enough.
  if (!a || !b) return;
  uint64_t generation = 0;
  for (auto _ : state) {
    ++generation;
    const StartParams sa = paramsA(0, generation), sb = paramsB(0, generation);
    if (!a->send(lab::startCommand(kTokenA, sa)) || !b->send(lab::startCommand(kTokenB, sb))) {
      state.SkipWithError("start not sent");
      return;
    }
    // Only the duration connectPair returns is reported. The start commands before it and the
    // retirement after it stay out of the result.
    auto took = lab::connectPair(*a, sa, *b, sb, {}, 30s);
    if (!took) {
      state.SkipWithError(took.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    // Both retire commands go out before either status is awaited, and both engines must confirm
    // before the next generation starts.
    if (!a->send(lab::retireCommand(kTokenA, sa.to, generation)) ||
        !b->send(lab::retireCommand(kTokenB, sb.to, generation)) ||
        !a->waitFor("peer-status unavailable generation-retired", 10s) ||
        !b->waitFor("peer-status unavailable generation-retired", 10s)) {
      state.SkipWithError("retire failed");
      return;
    }
  }
  a->finish(10s);
  b->finish(10s);
}

void BM_SixConnected(benchmark::State& state) {
  TwoHostLab* net = labOrSkip(state);
  if (net == nullptr) return;
  for (auto _ : state) {
    auto a = startHost(state, net->A(), kTokenA);
    auto b = startHost(state, net->B(), kTokenB);
    if (!a || !b) return;
    // Pairs a0/b0 to a5/b5 are connected one after another and none is retired, so all six are
    // still held when the counters are read. Distinct parties let every session use generation 1.
    for (int i = 0; i < 6; ++i) {
      const StartParams sa = paramsA(i, 1), sb = paramsB(i, 1);
      if (!a->send(lab::startCommand(kTokenA, sa)) || !b->send(lab::startCommand(kTokenB, sb))) {
        state.SkipWithError("start not sent");
        return;
      }
      if (auto took = lab::connectPair(*a, sa, *b, sb, {}, 30s); !took) {
        state.SkipWithError(took.error().Message().c_str());
        return;
      }
    }
    // Let the probe trains notice the connection and end.
    std::this_thread::sleep_for(500ms);
    const pid_t pid = a->process().pid();
    // Only engine A is measured; -1 stands for an unknown size.
    state.counters["rss_KiB"] = static_cast<double>(a->process().ResidentKiB().value_or(-1));
    state.counters["threads"] = threadCount(pid);
    a->finish(10s);
    b->finish(10s);
  }
}

void BM_IdleWithSixWaiting(benchmark::State& state) {
  TwoHostLab* net = labOrSkip(state);
  if (net == nullptr) return;
  for (auto _ : state) {
    auto a = startHost(state, net->A(), kTokenA);
    if (!a) return;
    for (int i = 0; i < 6; ++i) {
      // Waiting for each descriptor keeps start-up work out of the CPU sample below. No peer
      // engine runs and no remote signal is delivered, so the sessions stay waiting.
      if (!a->send(lab::startCommand(kTokenA, paramsA(i, 1))) || !a->waitFor("signal descriptor", 10s)) {
        state.SkipWithError("session not published");
        return;
      }
    }
    const pid_t pid = a->process().pid();
    const auto before = cpuTime(pid);
    std::this_thread::sleep_for(10s);
    // The difference leaves out CPU time used before the sleep: 12 ms before and 15 ms after gives
    // 3 ms, a cpu_us of 3000.
    const auto used = cpuTime(pid) - before;
    state.counters["cpu_us"] = std::chrono::duration<double, std::micro>(used).count();
    state.counters["threads"] = threadCount(pid);
    state.counters["rss_KiB"] = static_cast<double>(a->process().ResidentKiB().value_or(-1));
    a->finish(10s);
  }
}

// UseManualTime reports what SetIterationTime was given, so each completed iteration must call it.
BENCHMARK(BM_StartToSignal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignalsToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
// The results here are the counters, which are assigned and not summed; the reported time also
// includes set-up and the sleep.
BENCHMARK(BM_SixConnected)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleWithSixWaiting)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace orbelune::cmd

BENCHMARK_MAIN();
