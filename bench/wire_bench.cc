// Cost of the wire codecs on the hot paths: decoding a full 16-endpoint
// signal from a peer, encoding it, and decoding and encoding one probe.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "wire/descriptor.h"
#include "wire/probe.h"

namespace orbelune::wire {
namespace {

// A fixed time is passed to the encoders and decoders instead of the real clock, so an expiry of
// kNow + 60'000 stays ahead however long the benchmark runs.
constexpr int64_t kNow = 1'700'000'000'000;

Descriptor fullDescriptor() {
  Descriptor d;
  d.Version = 1;
  d.Type = std::string(kSignalType);
  d.State = std::string(kStateDescriptor);
  d.From = "peer-a-0123456789";
  d.To = "peer-b-0123456789";
  d.FromIncarnationID = "incarnation-a-0123456789";
  d.ToIncarnationID = "incarnation-b-0123456789";
  d.AttemptToken = "attempt-token-0123456789abcdef0123456789abcdef";
  d.Generation = 42;
  d.ExpiresAt = kNow + 60'000;
  d.EventID = "event-0123456789";
  d.Capability = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  d.Endpoints.push_back({"port-map", "203.0.113.9", 40000, "udp", "pcp"});
  d.Endpoints.push_back({"srflx", "198.51.100.7", 50000, "udp", ""});
  d.Endpoints.push_back({"global-v6", "2001:470:1:2:3:4:5:6", 50000, "udp", ""});
  for (int i = 0; i < 13; ++i) {
    d.Endpoints.push_back({"host", "192.168.1." + std::to_string(10 + i), 50000, "udp", ""});
  }
  return d;
}

Probe sampleProbe() {
  Probe p;
  p.Kind = kProbeRequest;
  p.LocalIndex = 3;
  p.RemoteIndex = 7;
  p.Generation = 42;
  p.ExpiresAt = kNow + 60'000;
  // Constant fills keep the probe identical from run to run.
  p.Nonce.fill(0x5a);
  p.Capability.fill(0xa5);
  return p;
}

void BM_DecodeSignal16(benchmark::State& state) {
  // Encoded once outside the loop so that only decoding is timed; a failed encoding aborts, as
  // there would be nothing to decode.
  const auto text = MarshalDescriptor(kNow, fullDescriptor());
  if (!text) std::abort();
  for (auto _ : state) {
    auto d = DecodeSignal(*text, kNow);
    benchmark::DoNotOptimize(d);
  }
  // Total bytes decoded, from which the library derives throughput: 1000 iterations of a 2000-byte
  // signal count as 2,000,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
  state.counters["bytes"] = static_cast<double>(text->size());
}
BENCHMARK(BM_DecodeSignal16);

void BM_MarshalDescriptor16(benchmark::State& state) {
  // Built outside the loop, so filling in the strings and endpoints is not timed.
  const Descriptor d = fullDescriptor();
  for (auto _ : state) {
    auto text = MarshalDescriptor(kNow, d);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MarshalDescriptor16);

void BM_DecodeProbe(benchmark::State& state) {
  // The probe is encoded once with the same kNow the decoder gets, and the loop reuses those
  // bytes.
  const auto bytes = sampleProbe().MarshalBinary(kNow);
  if (!bytes) std::abort();
  for (auto _ : state) {
    auto p = DecodeProbe(*bytes, kNow);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodeProbe);

void BM_MarshalBinary(benchmark::State& state) {
  const Probe p = sampleProbe();
  for (auto _ : state) {
    auto bytes = p.MarshalBinary(kNow);
    // Keeps the compiler from dropping the encoding because its result is otherwise unused.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MarshalBinary);

}  // namespace
}  // namespace orbelune::wire

BENCHMARK_MAIN();
