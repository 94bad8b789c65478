// Attackers on the networks a route crosses, against the real executable in
// namespaces of the test's own. A device at an address the peer lists as a
// private candidate answers for the peer with one of our requests, its kind
// byte flipped; a device behind the peer's NAT, which learnt our capability
// from a request the peer sent to one of our private candidates, proves
// flows of the shared public IP and feeds the relay from them, and floods the
// engine with valid requests. None of them may take the route, reach the
// host beyond a small bound, or grow the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/relay_load.h"
#include "testing/two_host_lab.h"
#include "engine/engine.h"
#include "platform/clock.h"
#include "testing/netns_socket.h"
#include "testing/probe_peer.h"
#include "wire/capability.h"
#include "wire/probe.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using lab::StartParams;
using platform::IPAddr;
using platform::UDPAddr;

const std::string kToken = "RouteSecurity_0123456789abcdefghij";
// Another device on the LAN, at an address the peer lists as one of its
// private host candidates.
constexpr const char* kStrangerAddress = "192.0.2.3";

// The capability of lab::scriptedPeerSignal's descriptors: the bytes 0 to 31.
wire::CapabilityBytes scriptedPeerCapability() {
  wire::CapabilityBytes cap;
  for (size_t i = 0; i < cap.size(); ++i) cap[i] = static_cast<uint8_t>(i);
  return cap;
}

// A scripted peer's descriptor listing `extra` (ip:port, a host candidate)
// before the peer's own endpoint.
std::string signalListing(const StartParams& params, const UDPAddr& peer, const UDPAddr& extra) {
  std::string signal = lab::scriptedPeerSignal(params, peer.String(), 60s);
  const std::string head = R"("endpoints":[)";
  const size_t at = signal.find(head);
  if (at == std::string::npos) return signal;
  signal.insert(at + head.size(), R"({"type":"host","address":")" + extra.ip.String() + R"(","port":)" +
                                      std::to_string(extra.port) + R"(,"transport":"udp"},)");
  return signal;
}

// One engine in namespace A with one session; its peer, and whatever else
// the test puts on the peer's side, live in namespace B.
struct Session {
  std::unique_ptr<lab::TwoHostLab> net;
  std::unique_ptr<EngineHost> host;
  StartParams params;
  wire::CapabilityBytes cap{};  // the session's own capability
  UDPAddr socket;               // the session socket, as its signal lists it

  // A probe peer bound at ip in namespace B.
  std::unique_ptr<testing::ProbePeer> bindB(const char* ip) const {
    std::unique_ptr<testing::ProbePeer> p;
    EXPECT_TRUE(testing::RunInNetns(net->B(), [&] { p = testing::ProbePeer::Bind(*IPAddr::Parse(ip)).value_or(nullptr); })
                    .has_value());
    return p;
  }

  // The peer's descriptor, as the host delivers it.
  platform::Status deliver(const std::string& signal) const {
    return host->send(lab::remoteSignalCommand(kToken, params.to, params.generation, signal));
  }

  // A peer at B's address, delivered to the session as its only endpoint.
  std::unique_ptr<testing::ProbePeer> listedPeer() const {
    auto peer = bindB(lab::TwoHostLab::kAddressB);
    if (!peer) return nullptr;
    auto st = deliver(lab::scriptedPeerSignal(params, peer->Addr().String(), 60s));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st ? std::move(peer) : nullptr;
  }

  // A valid request to the session, as only a holder of its capability can
  // make one, with a fresh nonce.
  wire::Probe request() const {
    return wire::newProbe(wire::kProbeRequest, params.generation, platform::UnixMillis() + 50'000, cap).value();
  }
};

platform::Result<Session> startSession() {
  Session s;
  auto net = lab::TwoHostLab::Create();
  if (!net) return platform::Fail(net.error());
  s.net = std::move(*net);
  auto host = EngineHost::Start(s.net->A(), kToken);
  if (!host) return platform::Fail(host.error());
  s.host = std::move(*host);
  s.params.capability = wire::NewCapability().value();
  s.cap = wire::decodeCapability(s.params.capability).value();
  if (auto st = s.host->send(lab::startCommand(kToken, s.params)); !st) return platform::Fail(st.error());
  auto signal = s.host->waitFor("signal descriptor", 30s);
  if (!signal) return platform::Fail(signal.error());
  s.socket = UDPAddr{*IPAddr::Parse(lab::TwoHostLab::kAddressA), lab::sessionPort(*signal)};
  return s;
}

// The peer's side of a design-faithful attempt: a request of its own to the
// session, then the answer to the session's next request to it.
void peerConnects(const Session& s, testing::ProbePeer& peer) {
  ASSERT_TRUE(peer.SendProbe(s.request(), s.socket).has_value());
  auto req = peer.NextProbe(wire::kProbeRequest, 10s);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  wire::Probe reply = req->probe;
  reply.Kind = wire::kProbeReply;
  reply.Capability = scriptedPeerCapability();
  ASSERT_TRUE(peer.SendProbe(reply, req->source).has_value());
}

UDPAddr selectedRemote(const Event& loopback) {
  const LineMessage remote = loopback.object("selectedRemoteEndpoint");
  return UDPAddr{IPAddr::Parse(stringValue(rawValue(remote, "address"))).value_or(IPAddr()),
                 static_cast<uint16_t>(uint64Value(rawValue(remote, "port")).value_or(0))};
}

TEST(FaultRouteSecurityTest, FlippedRequestFromAListedPrivateAddressDoesNotTakeTheRoute) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto s = startSession();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(s->net->B().AddAddress("vb", std::string(kStrangerAddress) + "/24").has_value());
  auto peer = s->bindB(lab::TwoHostLab::kAddressB);
  auto stranger = s->bindB(kStrangerAddress);
  ASSERT_TRUE(peer && stranger);
  ASSERT_TRUE(s->deliver(signalListing(s->params, peer->Addr(), stranger->Addr())).has_value());

  // The stranger answers the first request it gets with the request itself,
  // kind byte flipped: every other byte, the peer's capability included, as
  // the engine sent it.
  auto seen = stranger->NextProbe(wire::kProbeRequest, 10s);
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  wire::Probe flipped = seen->probe;
  flipped.Kind = wire::kProbeReply;
  ASSERT_TRUE(stranger->SendProbe(flipped, seen->source).has_value());
  // Then the real peer probes as a peer does.
  peerConnects(*s, *peer);
  if (HasFatalFailure()) return;

  auto loopback = s->host->waitFor("loopback", 15s);
  ASSERT_TRUE(loopback.has_value()) << loopback.error().Message() << ::testing::PrintToString(s->host->summaries());
  EXPECT_EQ(selectedRemote(*loopback).String(), peer->Addr().String()) << "the route went elsewhere";

  // The relay sends the host's traffic to the peer.
  auto relay = lab::openRelay(s->net->A(), *loopback);
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();
  const std::string text = "for the peer";
  ASSERT_TRUE(relay->client->SendIndication(relay->peer, std::vector<uint8_t>(text.begin(), text.end())).has_value());
  std::string got;
  for (int i = 0; i < 64 && got != text; ++i) {
    auto d = peer->NextDatagram(10s);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    got.assign(d->data.begin(), d->data.end());
  }
  EXPECT_EQ(got, text);

  const std::string held = "route to " + selectedRemote(*loopback).String() + " (the peer at " +
                           peer->Addr().String() + "), relay delivered to the peer";
  lab::recordFault("a device at a private address the peer listed (" + stranger->Addr().String() +
                       ") answered the engine's request with the request itself, kind byte flipped, before the peer",
                   held);
  std::cout << "held: " << held << "\n";
  lab::expectCleanExit(s->host->finish(20s));
}

TEST(FaultRouteSecurityTest, DeviceBehindThePeersNATFeedsTheRelayFromABoundedSetOfFlows) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto s = startSession();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto peer = s->listedPeer();
  ASSERT_TRUE(peer);
  peerConnects(*s, *peer);
  if (HasFatalFailure()) return;
  auto loopback = s->host->waitFor("loopback", 15s);
  ASSERT_TRUE(loopback.has_value()) << loopback.error().Message();
  ASSERT_EQ(selectedRemote(*loopback), peer->Addr());
  auto relay = lab::openRelay(s->net->A(), *loopback);
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();

  // The device shares the peer's public IP. It proves one flow after the
  // other with a valid request each (every one is answered: the engine
  // cannot tell it from the peer), then sends from every flow.
  constexpr int kFlows = 64;
  std::vector<std::unique_ptr<testing::ProbePeer>> flows;
  for (int i = 0; i < kFlows; ++i) {
    flows.push_back(s->bindB(lab::TwoHostLab::kAddressB));
    ASSERT_TRUE(flows.back());
    const wire::Probe request = s->request();
    ASSERT_TRUE(flows.back()->SendProbe(request, s->socket).has_value());
    auto answer = flows.back()->NextProbe(wire::kProbeReply, 10s);
    ASSERT_TRUE(answer.has_value()) << "flow " << i << ": " << answer.error().Message();
    ASSERT_EQ(answer->probe.Nonce, request.Nonce);
  }
  for (int i = 0; i < kFlows; ++i) {
    const std::string text = "flow " + std::to_string(i);
    ASSERT_TRUE(flows[i]->Send(std::vector<uint8_t>(text.begin(), text.end()), s->socket).has_value());
  }
  const std::string end = "the peer's own";
  ASSERT_TRUE(peer->Send(std::vector<uint8_t>(end.begin(), end.end()), s->socket).has_value());

  // Everything reaches the host as the peer; what it hears of the device
  // comes only from the newest proofs, at most the bound.
  std::set<int> heard;
  for (;;) {
    auto got = relay->client->Receive(10000ms);
    ASSERT_TRUE(got.has_value()) << "the peer's own datagram did not arrive: " << got.error().Message();
    EXPECT_EQ(got->peer.String(), relay->peer.String());
    const std::string text(got->data.begin(), got->data.end());
    if (text == end) break;
    ASSERT_EQ(text.rfind("flow ", 0), 0u) << text;
    heard.insert(std::stoi(text.substr(5)));
  }
  const int oldestKept = kFlows - static_cast<int>(engine::kMaxPeerFlows);
  EXPECT_LE(heard.size(), engine::kMaxPeerFlows);
  std::vector<int> stale;
  for (int i : heard) {
    if (i < oldestKept) stale.push_back(i);
  }
  EXPECT_EQ(stale, std::vector<int>{}) << "flows heard after newer proofs took their place";

  std::ostringstream held;
  held << "the host heard " << heard.size() << " of the device's " << kFlows
       << " proven flows (bound " << engine::kMaxPeerFlows << ", the newest proofs), each as the peer";
  lab::recordFault("a device behind the peer's NAT, knowing the engine's capability, proved " +
                       std::to_string(kFlows) + " flows of the peer's IP with valid requests and sent from each",
                   held.str());
  std::cout << "held: " << held.str() << "\n";
  lab::expectCleanExit(s->host->finish(20s));
}

// CPU time of a process so far (user and system), from /proc.
std::chrono::microseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is the third field, utime the 14th, stime the 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1'000'000 / ticks);
}

TEST(FaultRouteSecurityTest, ValidRequestFloodLeavesTheEngineBounded) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto s = startSession();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(s->net->B().AddAddress("vb", std::string(kStrangerAddress) + "/24").has_value());
  auto peer = s->listedPeer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(s->host->waitFor("peer-status probing", 10s).has_value());
  // The probe train lasts about 20 s from here; the flood takes at most a
  // quarter of it, so that the peer has the rest to be answered in even on
  // a loaded machine.
  const auto trainStarted = std::chrono::steady_clock::now();

  // Distinct valid requests at full speed from sockets of another address
  // (a device that learnt the capability), within the probe train's 20 s:
  // every one passes every check, far more than the replay table holds.
  // The flood stops after its time or its count.
  std::atomic<long> answered{0};
  std::vector<std::unique_ptr<lab::WatchedSocket>> senders;
  const wire::CapabilityBytes cap = s->cap;
  for (int i = 0; i < 4; ++i) {
    auto w = lab::WatchedSocket::Bind(s->net->B(), UDPAddr{*IPAddr::Parse(kStrangerAddress), 0},
                                      [&answered, cap](std::span<const uint8_t> d, const UDPAddr&) {
                                        auto p = wire::DecodeProbe(d, platform::UnixMillis());
                                        if (p && p->Kind == wire::kProbeReply && p->Capability == cap) ++answered;
                                      });
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    senders.push_back(std::move(*w));
  }
  const auto floodTime = 5s;
  const long maxDatagrams = 1'000'000 / lab::kLoadScale;
  const pid_t pid = s->host->process().pid();
  const lab::Holdings before = lab::holdingsOf(s->host->process());
  const auto cpuBefore = cpuTime(pid);
  const auto start = std::chrono::steady_clock::now();
  wire::Probe p = s->request();
  long sent = 0;
  while (sent < maxDatagrams && std::chrono::steady_clock::now() - start < floodTime &&
         std::chrono::steady_clock::now() - trainStarted < floodTime) {
    for (int i = 0; i < 8; ++i) p.Nonce[i] = static_cast<uint8_t>(static_cast<uint64_t>(sent) >> (8 * i));
    p.Nonce[8] = 0xa5;
    auto bytes = p.MarshalBinary(platform::UnixMillis());
    ASSERT_TRUE(bytes.has_value());
    if (senders[sent % senders.size()]->send(*bytes, s->socket)) ++sent;
  }
  const auto floodFor = std::chrono::steady_clock::now() - start;

  // The peer's own request is answered once the engine has read what the
  // flood left in its socket's queue. A request that met a full queue is
  // lost there, so the peer sends a fresh one until the answer comes (as
  // its train would); the engine's answer shows it got through, however
  // slowly, and the attempt's end would show it did not.
  bool peerAnswered = false;
  for (int i = 0; i < 150 && !peerAnswered; ++i) {
    const wire::Probe own = s->request();
    ASSERT_TRUE(peer->SendProbe(own, s->socket).has_value());
    for (;;) {
      auto got = peer->NextProbe(wire::kProbeReply, 100ms);
      if (!got) break;
      if (got->probe.Nonce == own.Nonce) peerAnswered = true;
    }
    if (auto e = s->host->next(std::chrono::milliseconds(1)); e && e->summary().starts_with("status unavailable")) {
      FAIL() << "the attempt ended before the peer was answered: " << e->summary();
    }
  }
  ASSERT_TRUE(peerAnswered) << "the peer's request was never answered after the flood";
  const auto cpu = cpuTime(pid) - cpuBefore;
  const lab::Holdings after = lab::holdingsOf(s->host->process());

  // The session lives on: the peer answers the request that came back to
  // it (the train's or the triggered one), and the route forms.
  {
    auto req = peer->NextProbe(wire::kProbeRequest, 10s);
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    wire::Probe reply = req->probe;
    reply.Kind = wire::kProbeReply;
    reply.Capability = scriptedPeerCapability();
    ASSERT_TRUE(peer->SendProbe(reply, req->source).has_value());
  }
  auto connected = s->host->waitFor("status connected", 15s);
  for (auto& w : senders) w->stop();
  ASSERT_TRUE(connected.has_value()) << connected.error().Message() << ::testing::PrintToString(s->host->summaries());

  EXPECT_GT(answered.load(), 0);
  ASSERT_GT(before.rssKiB, 0);
  ASSERT_GT(after.rssKiB, 0);
  // Generous: the bounded tables hold a few MiB at most; the unbounded ones
  // grew by tens of MiB in such a flood.
  const long rssBound = (lab::kSanitized ? 64 : 16) * 1024;
  EXPECT_LT(after.rssKiB - before.rssKiB, rssBound) << "resident memory grew under the flood";

  const double seconds = std::chrono::duration<double>(floodFor).count();
  std::ostringstream figures;
  figures << sent << " valid requests in " << static_cast<int>(seconds * 1000) << " ms from 4 sockets ("
          << static_cast<long>(sent / seconds) << "/s); answered " << answered.load() << " (replay table "
          << engine::kMaxReplayRequests << ", " << engine::kMaxReplayRequestsPerIP << " an IP); RSS " << before.rssKiB << " -> " << after.rssKiB << " KiB (+"
          << after.rssKiB - before.rssKiB << "); engine CPU " << cpu.count() / 1000 << " ms, "
          << static_cast<double>(cpu.count()) * 1000.0 / static_cast<double>(std::max(sent, 1L))
          << " ns per datagram sent; then the peer was answered and connected";
  lab::recordFault("a valid-request flood at full speed from another address at a probing session",
                   figures.str());
  std::cout << "figures: " << figures.str() << "\n";
  lab::expectCleanExit(s->host->finish(20s));
}

}  // namespace
}  // namespace orbelune::cmd
