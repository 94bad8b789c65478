// The port-spray search against scripted peers, inside a network namespace
// of the test's own where 192.0.2.1 and 192.0.2.2 are local addresses: the
// engine's STUN servers (scripted) report the mappings of a NAT that maps
// every destination apart, or of one that keeps one port, and the peer at
// 192.0.2.2 publishes the other kind. Nothing leaves the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "engine/spray.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/netns.h"
#include "testing/netns_socket.h"
#include "testing/probe_peer.h"
#include "testing/stun_responder.h"

namespace orbelune::engine {
namespace {

using namespace std::chrono_literals;
using platform::IPAddr;
using platform::UDPAddr;
using platform::UDPSocket;
using testing::ProbePeer;

constexpr uint64_t kGeneration = 4;
const IPAddr kPeerIP = IPAddr::V4(192, 0, 2, 2);
const IPAddr kPublicIP = IPAddr::V4(203, 0, 113, 5);  // what the scripted servers report

wire::Endpoint srflx(const IPAddr& ip, uint16_t port) {
  return wire::Endpoint{.Type = "srflx", .Address = ip.String(), .Port = port, .Transport = "udp",
                        .MappingProtocol = ""};
}

std::unique_ptr<testing::Netns> makeNamespace() {
  auto ns = testing::Netns::Create("spray");
  if (!ns) return nullptr;
  for (const char* cidr : {"192.0.2.1/32", "192.0.2.2/32"}) {
    if (!(*ns)->AddAddress("lo", cidr)) return nullptr;
  }
  if (!(*ns)->LinkUp("lo")) return nullptr;
  return std::move(*ns);
}

// Runs body on a thread inside a fresh namespace of makeNamespace's, with
// that namespace; fails the test when none can be made or joined.
void inSprayNamespace(const std::function<void(const testing::Netns&)>& body) {
  auto ns = makeNamespace();
  ASSERT_TRUE(ns);
  auto ran = testing::RunInNetns(*ns, [&] { body(*ns); });
  ASSERT_TRUE(ran) << ran.error().Message();
}

// An engine whose STUN discovery saw `mappedPorts` at kPublicIP, with the
// search switched on, probing `remote`. Runs inside the namespace.
struct SearchingEngine {
  std::shared_ptr<Engine> engine;
  wire::Descriptor local;
  std::vector<std::unique_ptr<testing::STUNResponder>> servers;

  static std::optional<SearchingEngine> Start(const std::vector<uint16_t>& mappedPorts,
                                              const wire::Descriptor& remote) {
    SearchingEngine s;
    auto socket = platform::BindUDP(UDPAddr{IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4);
    if (!socket) return std::nullopt;
    std::shared_ptr<platform::PacketConn> conn = std::move(*socket);
    std::vector<UDPAddr> addrs;
    for (uint16_t port : mappedPorts) {
      testing::STUNResponderOptions options;
      options.mapped = UDPAddr{kPublicIP, port};
      auto server = testing::STUNResponder::Start(options);
      if (!server) return std::nullopt;
      addrs.push_back((*server)->Addr());
      s.servers.push_back(std::move(*server));
    }
    s.local = testing::MakeDescriptor(kGeneration, {srflx(kPublicIP, mappedPorts.front())}, 60'000, remote.To,
                                      remote.From);
    auto engine = NewEngine(conn, s.local);
    if (!engine) return std::nullopt;
    s.engine = *engine;
    auto ctx = platform::Context::WithTimeout(platform::Context::Background(), 10s).first;
    auto [found, st] = s.engine->DiscoverSTUN(ctx, addrs);
    if (!st || found.empty()) return std::nullopt;
    if (!s.engine->EnablePortSpray()) return std::nullopt;
    if (!s.engine->StartProbe(platform::UnixMillis(), remote)) return std::nullopt;
    return s;
  }

  // A valid request to the engine, as its peer makes one.
  wire::Probe request() const {
    return *wire::newProbe(wire::kProbeRequest, kGeneration, local.ExpiresAt, testing::CapabilityOf(local));
  }
};

// The engine's answers to a request, in the order they came: the response,
// then the triggered request.
struct Answers {
  std::optional<wire::Probe> response, triggered;
};

Answers answersTo(ProbePeer& peer, const wire::Probe& request, const UDPAddr& to) {
  Answers out;
  if (!peer.SendProbe(request, to)) return out;
  for (int i = 0; i < 64 && !(out.response && out.triggered); ++i) {
    auto got = peer.NextDatagram(5s);
    if (!got) break;
    if (got->source != to) continue;
    auto p = wire::DecodeProbe(got->data, platform::UnixMillis());
    if (!p) continue;
    if (p->Kind == wire::kProbeReply && p->Nonce == request.Nonce) out.response = *p;
    if (p->Kind == wire::kProbeRequest) out.triggered = *p;
  }
  return out;
}

// An engine behind a random NAT (its servers saw two unrelated ports)
// searching towards a peer that keeps one port: one srflx.
struct HardSearch {
  std::optional<std::unique_ptr<ProbePeer>> peer;
  wire::Descriptor remote;
  std::optional<SearchingEngine> search;
  uint16_t sessionPort = 0;  // the train's requests come from here

  static std::optional<HardSearch> Start() {
    HardSearch h;
    auto peer = ProbePeer::Bind(kPeerIP);
    if (!peer) return std::nullopt;
    h.peer = std::move(*peer);
    h.remote = testing::MakeDescriptor(kGeneration, {srflx(kPeerIP, (*h.peer)->Addr().port)}, 60'000, "peer-e",
                                       "peer-h");
    h.search = SearchingEngine::Start({40001, 52777}, h.remote);
    if (!h.search) return std::nullopt;
    h.sessionPort = h.search->engine->Conn()->LocalAddr().port;
    return h;
  }
};

TEST(SprayNetnsTest, HardSideSearchesFromItsBudgetAndAHitBecomesTheDirectSocket) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  inSprayNamespace([&](const testing::Netns& ns) {
    auto h = HardSearch::Start();
    ASSERT_TRUE(h);
    auto& peer = h->peer;
    auto& s = h->search;
    const wire::Descriptor& remote = h->remote;
    const uint16_t sessionPort = h->sessionPort;
    EXPECT_EQ(s->engine->PortSprayRole(), SprayRole::kHard);

    // Requests come from as many sockets as the budget holds, and no more
    // can be had meanwhile (the train's, from the session's socket, aside).
    std::set<uint16_t> sources;
    while (sources.size() < kMaxSpraySockets) {
      auto got = (*peer)->NextProbe(wire::kProbeRequest, 10s);
      ASSERT_TRUE(got) << sources.size() << " sockets: " << got.error().Message();
      EXPECT_EQ(got->probe.Capability, testing::CapabilityOf(remote));
      if (got->source.port != sessionPort) sources.insert(got->source.port);
    }
    EXPECT_EQ(acquireSpraySockets(1), 0u);

    // One of them meets the peer's request (a hit): it answers and probes
    // back, and the answer to that selects it.
    const UDPAddr hit{kPeerIP, *std::next(sources.begin(), 100)};
    const Answers answers = answersTo(**peer, s->request(), hit);
    ASSERT_TRUE(answers.response && answers.triggered);
    wire::Probe reply = *answers.triggered;
    reply.Kind = wire::kProbeReply;
    reply.Capability = testing::CapabilityOf(remote);
    ASSERT_TRUE((*peer)->SendProbe(reply, hit));
    auto [state, st] = s->engine->WaitRoute(platform::Context::WithTimeout(platform::Context::Background(), 10s).first);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(state.Peer.Port, (*peer)->Addr().port);

    // That socket is the one handed over; every other one is closed and
    // back in the budget.
    auto taken = s->engine->TakeSelectedConn();
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(taken->Conn->LocalAddr().port, hit.port);
    EXPECT_EQ(acquireSpraySockets(kMaxSpraySockets), kMaxSpraySockets);
    releaseSpraySockets(kMaxSpraySockets);
    const UDPAddr other{kPeerIP, *sources.begin()};
    auto refuses = testing::UDPPortRefuses(ns, other, 2s);
    ASSERT_TRUE(refuses);
    EXPECT_TRUE(*refuses) << "an unselected search socket still listens";
    (void)taken->Conn->Close();
  });
}

TEST(SprayNetnsTest, ClosingMidSearchClosesEveryExtraSocket) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  inSprayNamespace([&](const testing::Netns& ns) {
    auto h = HardSearch::Start();
    ASSERT_TRUE(h);
    auto& peer = h->peer;
    auto& s = h->search;
    const uint16_t sessionPort = h->sessionPort;
    // A request from one of the search's sockets, not the train's.
    auto got = (*peer)->NextProbe(wire::kProbeRequest, 10s);
    while (got && got->source.port == sessionPort) got = (*peer)->NextProbe(wire::kProbeRequest, 10s);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(s->engine->Close());
    EXPECT_EQ(acquireSpraySockets(kMaxSpraySockets), kMaxSpraySockets);
    releaseSpraySockets(kMaxSpraySockets);
    // A closed socket's port goes once the search's reader, which the
    // close wakes, has left its read: it stops answering shortly after.
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          auto refuses = testing::UDPPortRefuses(ns, got->source, 500ms);
          return refuses && *refuses;
        },
        20s, 0ms))
        << "a search socket outlived the engine";
  });
}

TEST(SprayNetnsTest, EasySideTriesRandomPortsOfThePeersAddressUntilOneAnswers) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  inSprayNamespace([&](const testing::Netns&) {
    // The peer's NAT holds many mappings; here 512 sockets of its address,
    // read all at once. The search finds one of them with near certainty
    // (1 - (1 - 512/64512)^2048).
    std::vector<std::unique_ptr<UDPSocket>> mappings;
    for (int i = 0; i < 512; ++i) {
      auto m = platform::BindUDP(UDPAddr{kPeerIP, 0}, platform::BindFamily::kIPv4);
      ASSERT_TRUE(m);
      mappings.push_back(std::move(*m));
    }
    // It published two random ports, its STUN servers' view.
    const wire::Descriptor remote = testing::MakeDescriptor(
        kGeneration, {srflx(kPeerIP, 1111), srflx(kPeerIP, 50999)}, 60'000, "peer-h", "peer-e");
    auto s = SearchingEngine::Start({40001, 40001}, remote);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->engine->PortSprayRole(), SprayRole::kEasy);

    std::vector<UDPSocket*> raw;
    for (const auto& m : mappings) raw.push_back(m.get());
    std::vector<uint8_t> buf(2048);
    std::optional<platform::AnyReadResult> hit;
    std::optional<wire::Probe> request;
    while (!hit) {
      for (const auto& m : mappings) ASSERT_TRUE(m->SetReadDeadline(platform::MonoClock::now() + 10s));
      auto got = UDPSocket::ReadFromAny(raw, buf);
      ASSERT_TRUE(got) << "no try reached any of the mappings: " << got.error().Message();
      auto p = wire::DecodeProbe(std::span<const uint8_t>(buf.data(), got->read.n), platform::UnixMillis());
      if (!p || p->Kind != wire::kProbeRequest) continue;
      EXPECT_EQ(p->Capability, testing::CapabilityOf(remote));
      hit = *got;
      request = *p;
    }
    // The mapping that was hit answers and probes back, as the peer's
    // engine does; the answer selects the route to it.
    UDPSocket& mapping = *mappings[hit->index];
    wire::Probe reply = *request;
    reply.Kind = wire::kProbeReply;
    reply.Capability = testing::CapabilityOf(remote);
    ASSERT_TRUE(mapping.WriteTo(*reply.MarshalBinary(platform::UnixMillis()), hit->read.source));
    ASSERT_TRUE(mapping.WriteTo(*s->request().MarshalBinary(platform::UnixMillis()), hit->read.source));
    auto [state, st] = s->engine->WaitRoute(platform::Context::WithTimeout(platform::Context::Background(), 10s).first);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(state.Peer.Address, kPeerIP.String());
    EXPECT_EQ(state.Peer.Port, mapping.LocalAddr().port);
  });
}

}  // namespace
}  // namespace orbelune::engine
