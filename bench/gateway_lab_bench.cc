// How long Map and Close take against a real gateway daemon, per protocol.
// The binary builds the gateway lab (testing/gateway_lab.h) and then runs
// itself again inside the lab's client namespace, where the benchmarks run;
// it prints what that run prints. Without root it says so and does nothing.
//
// Map on a known gateway is what the mapping itself costs (targets: PCP and
// NAT-PMP under 50 ms, UPnP IGD under 500 ms); discovery and Map together
// add the search, which for UPnP IGD listens for SSDP answers for a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/random.h"
#include "platform/udp_socket.h"
#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/pcp_codec.h"
#include "portmap/portmap/default_discover.h"
#include "portmap/portmap/gateway_ranking.h"
#include "portmap/portmap/manager.h"
#include "testing/gateway_lab.h"
#include "testing/netns.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using Clock = std::chrono::steady_clock;

constexpr const char* kInnerFlag = "--lab-inner";

DiscoveryProtocols only(int protocol) {
  return DiscoveryProtocols{.PCP = protocol == 0, .NATPMP = protocol == 2, .UPnPIGD = protocol == 1};
}
const char* kNames[] = {"pcp", "upnp-igd", "nat-pmp", "all"};
const double kTargetMillis[] = {50, 500, 50};

// One socket per run: its port is the one mapped.
uint16_t boundPort() {
  static auto socket = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4);
  return socket ? (*socket)->LocalAddr().port : 0;
}

std::shared_ptr<Gateway> knownGateway(int protocol) {
  static std::map<int, std::shared_ptr<Gateway>> found;
  if (!found.contains(protocol)) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSessionControlTimeout);
    auto list = discoverProtocols(ctx, only(protocol));
    cancel();
    found[protocol] = list && !list->empty() ? list->front() : nullptr;
  }
  return found[protocol];
}

Config gatewayConfig(std::shared_ptr<Gateway> gateway) {
  Config c;
  c.Gateway = std::move(gateway);
  return c;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Map (timed when timeMap) and Close (timed otherwise) once per iteration.
void mapAndClose(benchmark::State& state, const std::function<Config()>& config, bool timeMap) {
  const uint16_t port = boundPort();
  for (auto _ : state) {
    auto manager = NewManager(config());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSessionControlTimeout);
    const auto start = Clock::now();
    auto mapping = manager->Map(ctx, port);
    const double mapSeconds = secondsSince(start);
    cancel();
    if (!mapping) {
      state.SkipWithError(mapping.error().Message().c_str());
      return;
    }
    const auto closeStart = Clock::now();
    auto closed = manager->Close();
    const double closeSeconds = secondsSince(closeStart);
    if (!closed) {
      state.SkipWithError(closed.error().Message().c_str());
      return;
    }
    state.SetIterationTime(timeMap ? mapSeconds : closeSeconds);
  }
}

void BM_MapOnKnownGateway(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  auto gateway = knownGateway(protocol);
  if (!gateway) return state.SkipWithError("no gateway of this protocol");
  state.SetLabel(kNames[protocol]);
  state.counters["target_ms"] = kTargetMillis[protocol];
  mapAndClose(
      state, [gateway] { return gatewayConfig(gateway); }, true);
}

void BM_CloseOnKnownGateway(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  auto gateway = knownGateway(protocol);
  if (!gateway) return state.SkipWithError("no gateway of this protocol");
  state.SetLabel(kNames[protocol]);
  mapAndClose(
      state, [gateway] { return gatewayConfig(gateway); }, false);
}

// The session's way: discovery within Map. 3 means every protocol, through
// the manager's own built-in discovery.
void BM_DiscoverAndMap(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  state.SetLabel(kNames[protocol]);
  mapAndClose(
      state,
      [protocol] {
        Config c;
        if (protocol < 3) c.Discover = [p = only(protocol)](const Context& ctx) { return discoverProtocols(ctx, p); };
        return c;
      },
      true);
}

// The gateway's own floor beside the clients' figures: one bare MAP request
// (PCP) or mapping request (NAT-PMP) and its answer on a plain socket, with
// no checks; the mapping is deleted again outside the timing.
std::vector<uint8_t> bareRequest(int protocol, const platform::IPAddr& local, uint16_t port, uint32_t lifetime,
                                 const PcpNonce& nonce) {
  if (protocol == 0) {
    PcpMapRequest req;
    req.lifetime = lifetime;
    req.clientIP = local;
    req.nonce = nonce;
    req.protocol = 17;
    req.internalPort = port;
    req.suggestedExternalPort = lifetime == 0 ? 0 : port;
    const auto bytes = encodePcpMapRequest(req);
    return {bytes.begin(), bytes.end()};
  }
  // RFC 6886 section 3.3: version 0, opcode 1 (UDP), internal, external, lifetime.
  const uint16_t external = lifetime == 0 ? 0 : port;
  return {0,
          1,
          0,
          0,
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(external >> 8),
          static_cast<uint8_t>(external),
          static_cast<uint8_t>(lifetime >> 24),
          static_cast<uint8_t>(lifetime >> 16),
          static_cast<uint8_t>(lifetime >> 8),
          static_cast<uint8_t>(lifetime)};
}

void BM_GatewayRoundTrip(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  state.SetLabel(kNames[protocol]);
  auto gateway = DefaultGatewayIPv4();
  if (!gateway) return state.SkipWithError(gateway.error().Message().c_str());
  auto local = LocalAddressToward(*gateway);
  if (!local) return state.SkipWithError(local.error().Message().c_str());
  auto socket = platform::BindUDP(platform::UDPAddr{*local, 0}, platform::BindFamily::kIPv4);
  if (!socket) return state.SkipWithError(socket.error().Message().c_str());
  auto& conn = **socket;
  const platform::UDPAddr server{*gateway, kPcpServerPort};
  const uint16_t port = boundPort();
  std::array<uint8_t, 1500> buf{};
  const auto exchange = [&](const std::vector<uint8_t>& request) {
    (void)conn.SetReadDeadline(platform::MonoClock::now() + std::chrono::seconds(3));
    return conn.WriteTo(request, server).has_value() && conn.ReadFrom(buf).has_value();
  };
  for (auto _ : state) {
    PcpNonce nonce{};
    (void)platform::RandomBytes(nonce);
    const auto start = Clock::now();
    const bool mapped = exchange(bareRequest(protocol, *local, port, 120, nonce));
    const double seconds = secondsSince(start);
    if (!mapped || !exchange(bareRequest(protocol, *local, port, 0, nonce))) {
      return state.SkipWithError("no answer");
    }
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_GatewayRoundTrip)->Arg(0)->Arg(2)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapOnKnownGateway)->DenseRange(0, 2)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseOnKnownGateway)->DenseRange(0, 2)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoverAndMap)->DenseRange(0, 3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int runInner(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

int runOuter(int argc, char** argv) {
  if (auto why = testing::NetnsUnavailable()) {
    std::cout << "gateway lab benchmark skipped: " << *why << "\n";
    return 0;
  }
  auto lab = testing::GatewayLab::Start({});
  if (!lab) {
    std::cerr << "gateway lab: " << lab.error().Message() << "\n";
    return 1;
  }
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return 1;
  std::vector<std::string> inner{std::string(self.data(), static_cast<size_t>(n)), kInnerFlag};
  for (int i = 1; i < argc; ++i) inner.emplace_back(argv[i]);
  auto outcome = testing::RunCommand((*lab)->Client().Exec(inner), std::chrono::minutes(10));
  if (!outcome) {
    std::cerr << outcome.error().Message() << "\n";
    return 1;
  }
  std::cout << outcome->out;
  if (!outcome->exited || outcome->status != 0) {
    std::cerr << outcome->err;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orbelune::portmap

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], orbelune::portmap::kInnerFlag) == 0) {
    argv[1] = argv[0];
    return orbelune::portmap::runInner(argc - 1, argv + 1);
  }
  return orbelune::portmap::runOuter(argc, argv);
}
