// The codecs share only constant tables and fixed errors; decoding from many
// threads at once, with the first use of each fixed error racing, must give
// every thread the same answers (and nothing for ThreadSanitizer to report).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/capability.h"
#include "wire/descriptor.h"
#include "wire/probe.h"
#include "wire/rank.h"

namespace orbelune::wire {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int kThreads = 4;
constexpr int kRounds = 200;

const std::string kSignal =
    R"({"v":1,"type":"native-direct-signal","state":"descriptor","from":"a","to":"b","fromIncarnationId":"c",)"
    R"("toIncarnationId":"d","attemptToken":"e","generation":1,"expiresAt":1700000060000,"eventId":"f",)"
    R"("capability":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
    R"("endpoints":[{"type":"host","address":"10.0.0.5","port":5000,"transport":"udp"}]})";

// Everything one thread observes, as text, so threads can be compared.
std::string oneRound() {
  std::string seen;
  auto d = DecodeSignal(kSignal, kNow);
  seen += d ? "ok" : d.error().Message();
  if (d) {
    auto text = MarshalDescriptor(kNow, *d);
    seen += "|" + (text ? *text : text.error().Message());
    seen += "|" + std::to_string(RankEndpoints(d->Endpoints).size());
  }
  for (const char* bad : {R"({"foo":1})", "[]", R"({"v":1,"v":1})", R"({"v":2})"}) {
    auto r = DecodeSignal(bad, kNow);
    seen += "|" + (r ? std::string("ok") : r.error().Message());
  }
  std::vector<uint8_t> probe(kProbeSize, 0);
  auto p = DecodeProbe(probe, kNow);
  seen += "|" + (p ? std::string("ok") : p.error().Message());
  auto cap = NewCapability();
  seen += "|" + (cap ? std::to_string(cap->size()) : cap.error().Message());
  return seen;
}

// Lets the threads go together, so that their first uses race. Not
// std::latch: on Windows, where libstdc++ waits on atomics without a native
// wait, a latch's waiter sometimes never woke (the test hung under Wine about
// once in 160 runs; with this gate, not in 1,000).
class StartGate {
 public:
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ == kThreads) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return arrived_ == kThreads; });
  }

 private:
  std::mutex mu_;  // guards arrived_
  std::condition_variable open_;
  int arrived_ = 0;
};

TEST(WireConcurrency, SameAnswersOnEveryThread) {
  StartGate start;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      std::string first = oneRound();
      for (int i = 1; i < kRounds; ++i) {
        if (oneRound() != first) first = "differs between rounds";
      }
      results[t] = first;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]);
  EXPECT_EQ(results[0].substr(0, 3), "ok|");
}

}  // namespace
}  // namespace orbelune::wire
