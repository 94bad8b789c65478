// Feeds datagrams to a probing engine as its reader would, and to the relay's
// AnswerProbeRequest. Both capabilities and the generation are fixed, and
// the expiry field is relative to the current time, so that seeds stay valid
// whenever the fuzzer runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/udp_socket.h"
#include "testing/engine_probes.h"

namespace {

using namespace orbelune;

constexpr uint64_t kGeneration = 7;
// Base64url of the bytes 1..32 and 33..64.
constexpr const char* kLocalCapability = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr const char* kRemoteCapability = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A";

void check(bool ok) {
  if (!ok) std::abort();
}

wire::Endpoint host(const char* address, uint16_t port) {
  return wire::Endpoint{.Type = "host", .Address = address, .Port = port, .Transport = "udp", .MappingProtocol = ""};
}

wire::Descriptor descriptor(const char* capability, std::vector<wire::Endpoint> endpoints) {
  wire::Descriptor d;
  d.Version = 1;
  d.State = "descriptor";
  d.From = d.To = d.FromIncarnationID = d.ToIncarnationID = d.AttemptToken = d.EventID = "fuzz";
  d.Generation = kGeneration;
  d.ExpiresAt = platform::UnixMillis() + 110'000;
  d.Capability = capability;
  d.Endpoints = std::move(endpoints);
  return d;
}

struct Harness {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<platform::UDPSocket> sink;  // where answers go

  Harness() {
    auto socket = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Loopback(), 0}, platform::BindFamily::kIPv4);
    auto sinkSocket =
        platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Loopback(), 0}, platform::BindFamily::kIPv4);
    check(socket.has_value() && sinkSocket.has_value());
    sink = std::move(*sinkSocket);
    const uint16_t port = (*socket)->LocalAddr().port;
    auto made = engine::NewEngine(std::move(*socket),
                                  descriptor(kLocalCapability, {host("127.0.0.1", port), host("127.0.0.2", port)}));
    check(made.has_value());
    engine = *made;
    const uint16_t sinkPort = sink->LocalAddr().port;
    check(engine
              ->StartProbe(platform::UnixMillis(),
                           descriptor(kRemoteCapability, {host("127.0.0.1", sinkPort), host("127.0.0.3", sinkPort)}))
              .has_value());
  }
};

// The engine's train prunes its tables at the real time, so the fuzzed
// expiry field is taken as an offset from now: -5 s to +125 s, around both
// ends of a probe's lifetime.
std::vector<uint8_t> atRealTime(std::span<const uint8_t> data, int64_t now) {
  std::vector<uint8_t> out(data.begin(), data.end());
  if (out.size() < 24) return out;
  uint64_t raw = 0;
  for (size_t i = 16; i < 24; ++i) raw = raw << 8 | out[i];
  const uint64_t expiry = static_cast<uint64_t>(now + static_cast<int64_t>(raw % 130'000) - 5'000);
  for (size_t i = 0; i < 8; ++i) out[23 - i] = static_cast<uint8_t>(expiry >> (8 * i));
  return out;
}

// The engine's tasks run beside the fuzzer; they must be gone before the
// process's static objects (the fixed errors they hand around) are.
Harness* harness = nullptr;
int runs = 0;

void deleteHarness() {
  delete harness;
  harness = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fixed errors are made on first use and destroyed at exit in reverse
  // order. Made here, before the exit handler is registered, they outlive
  // the harness and its tasks.
  for (const platform::Error* e :
       {&engine::ErrEngineClosed(), &engine::ErrEngineBusy(), &engine::ErrRouteNotConnected(),
        &engine::ErrDirectRouteUnavailable(), &engine::ErrStaleGeneration(), &engine::ErrReplayedProbe(),
        &engine::ErrProbeFromWrongPeer(), &engine::ErrProbeTrainFull(),
        &engine::ErrResponseHeld(), &platform::ErrConnClosed(),
        &platform::ErrReadTimeout(), &platform::ErrCanceled(), &platform::ErrDeadlineExceeded(),
        &wire::ErrOversizedProbe(), &wire::ErrMalformedProbe(), &wire::ErrInvalidProbeKind(),
        &wire::ErrStaleOrOverlongProbe(), &wire::ErrEmptyCapability(), &wire::ErrEmptyNonce(),
        &wire::ErrInvalidProbeGenerationOrExpiry(), &wire::ErrInvalidObservedAddress()}) {
    (void)e;
  }
  std::atexit(deleteHarness);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh engine now and then: accepted probes stay in its replay table
  // for up to two minutes, and the fuzzer accepts many.
  if (runs++ % 10'000 == 0) {
    delete harness;
    harness = new Harness();
  }
  const int64_t now = platform::UnixMillis();
  const std::vector<uint8_t> datagram = atRealTime(std::span<const uint8_t>(data, size), now);
  const std::span<const uint8_t> input(datagram);
  const platform::UDPAddr source = harness->sink->LocalAddr();

  const auto first = testing::EngineProbes::Handle(*harness->engine, input, source, now);
  if (first.has_value() && size == wire::kProbeSize && data[5] == wire::kProbeRequest) {
    // An accepted request is never accepted twice from the same source.
    const auto again = testing::EngineProbes::Handle(*harness->engine, input, source, now);
    check(!again.has_value() && platform::Is(again.error(), engine::ErrReplayedProbe()));
    check(!harness->engine->AnswerProbeRequest(input, source, *harness->sink));
  }
  // From a second source the same datagram is a new one. Nothing listens
  // there, so no answer comes back to the engine's own socket.
  const platform::UDPAddr other{platform::IPAddr::V4(127, 0, 0, 2), source.port};
  const bool answered = harness->engine->AnswerProbeRequest(input, other, *harness->sink);
  if (answered) check(size == wire::kProbeSize && data[5] == wire::kProbeRequest);
  return 0;
}
