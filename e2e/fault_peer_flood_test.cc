// Hostile traffic at the session socket of the real executable. A flood of
// junk and of well-formed but wrong probes, with empty and oversized
// datagrams among them, hits one engine while it and a real peer probe each
// other; single stray datagrams of every odd size, from the peer's own
// address and from a stranger, reach a session whose peer the test plays.
// Neither may end the attempt: one datagram from anyone must not kill a
// session, and a flood must not grow the engine.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/random.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/netns_socket.h"
#include "testing/probe_peer.h"
#include "testing/relay_load.h"
#include "testing/two_host_lab.h"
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
using Bytes = std::vector<uint8_t>;

const std::string kTokenA = "FloodHostA_0123456789abcdefghijkl";
const std::string kTokenB = "FloodHostB_0123456789abcdefghijkl";

// The largest payload of one IPv4 UDP datagram.
constexpr size_t kLargestDatagram = 65507;

// The session socket of an engine at `ip`, as its "signal descriptor"
// event publishes it.
UDPAddr sessionSocket(const char* ip, const Event& signal) { return {*IPAddr::Parse(ip), lab::sessionPort(signal)}; }

std::optional<wire::CapabilityBytes> capabilityOf(const Event& signal) {
  auto bytes = wire::decodeCapability(stringValue(rawValue(signal.object("signal"), "capability")));
  return bytes ? std::optional(*bytes) : std::nullopt;
}

// A probe on the wire with any expiry, also one an encoder refuses (past or
// too far ahead): encoded with a valid expiry, which is then overwritten.
Bytes probeBytes(const wire::Probe& p) {
  wire::Probe encodable = p;
  const int64_t now = platform::UnixMillis();
  encodable.ExpiresAt = now + 60'000;
  auto encoded = encodable.MarshalBinary(now);
  if (!encoded) return {};
  Bytes out(encoded->begin(), encoded->end());
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(p.ExpiresAt) >> (56 - 8 * i));
  return out;
}

// What the probes of a flood are made from.
struct ProbeFloodContext {
  wire::CapabilityBytes target;  // the flooded engine's own capability
  wire::CapabilityBytes peer;    // its peer's capability
  uint64_t generation;
  // The one sender that sends valid requests. Whoever knows the capability
  // is the peer as far as an engine can tell: from the peer's own IP such a
  // sender would rightly count as one of the peer's flows.
  size_t insider;

  // A request that passes every check of the flooded engine, its nonce
  // tagged with the flood kind, the sender and the round, so that an answer
  // names the datagram it answers.
  wire::Probe request(uint8_t kind, const lab::FloodRound& r) const {
    wire::Probe p;
    p.Kind = wire::kProbeRequest;
    p.Generation = generation;
    p.ExpiresAt = platform::UnixMillis() + 60'000;
    p.Capability = target;
    p.Nonce.fill(0x5a);
    p.Nonce[0] = kind;
    p.Nonce[1] = static_cast<uint8_t>(r.sender);
    for (int i = 0; i < 4; ++i) p.Nonce[2 + i] = static_cast<uint8_t>(r.round >> (24 - 8 * i));
    return p;
  }
};

// The kinds of a flood at a probing session: junk, empty and oversized
// datagrams, and probes that are wrong in one way each. A kind's position in
// the list tags the nonces of its probes; the first kind is the one whose
// requests the engine must answer, each exactly once.
constexpr uint8_t kValidKind = 0;
std::vector<lab::FloodKind> probeFloodKinds(const ProbeFloodContext& c) {
  using R = const lab::FloodRound&;
  using Datagrams = std::vector<Bytes>;
  std::vector<lab::FloodKind> kinds;
  auto tag = [&kinds] { return static_cast<uint8_t>(kinds.size()); };
  // A request, changed.
  auto probe = [&](const char* name, std::function<void(wire::Probe&)> change) {
    kinds.push_back({name, 1, [c, k = tag(), change](R r) {
                       wire::Probe p = c.request(k, r);
                       change(p);
                       return Datagrams{probeBytes(p)};
                     }});
  };
  // The bytes of a request, changed.
  auto bytes = [&](const char* name, std::function<void(Bytes&)> change) {
    kinds.push_back({name, 1, [c, k = tag(), change](R r) {
                       Bytes b = probeBytes(c.request(k, r));
                       change(b);
                       return Datagrams{b};
                     }});
  };
  auto random = [&](const char* name, uint32_t every, size_t n) {
    kinds.push_back({name, every, [n](R) { return Datagrams{lab::randomBytes(n)}; }});
  };

  // Sent twice from the same address: the second copy is a replay.
  kinds.push_back({"valid request and its replay", 3, [c](R r) {
                     if (r.sender != c.insider) return Datagrams{};
                     return Datagrams(2, probeBytes(c.request(kValidKind, r)));
                   }});
  kinds.push_back({"junk of 1-1400 bytes", 1, [](R r) {
                     Datagrams out;
                     for (int i = 0; i < 3; ++i) {
                       out.push_back(lab::randomBytes(std::uniform_int_distribution<size_t>(1, 1400)(r.rng)));
                     }
                     return out;
                   }});
  random("empty datagram", 1, 0);
  random("2049-byte datagram (read truncated)", 1, 2049);
  random("9000-byte datagram", 9, 9000);
  random("65507-byte datagram", 99, kLargestDatagram);
  bytes("67-byte probe", [](Bytes& b) { b.pop_back(); });
  bytes("69-byte probe", [](Bytes& b) { b.push_back(0); });
  bytes("probe with bad magic", [](Bytes& b) { b[0] = 'o'; });
  bytes("probe of version 2", [](Bytes& b) { b[4] = 2; });
  bytes("probe of kind 3", [](Bytes& b) { b[5] = 3; });
  probe("request with a random capability", [](wire::Probe& p) { (void)platform::RandomBytes(p.Capability); });
  probe("request with the peer's own capability", [c](wire::Probe& p) { p.Capability = c.peer; });
  probe("request of the previous generation", [c](wire::Probe& p) { p.Generation = c.generation - 1; });
  probe("request of the next generation", [c](wire::Probe& p) { p.Generation = c.generation + 1; });
  probe("response to no request", [c](wire::Probe& p) {
    p.Kind = wire::kProbeReply;
    p.Capability = c.peer;
  });
  probe("expired request", [](wire::Probe& p) { p.ExpiresAt = platform::UnixMillis() - 1000; });
  probe("request expiring in 10 minutes", [](wire::Probe& p) { p.ExpiresAt = platform::UnixMillis() + 600'000; });
  probe("request naming sender endpoint 15", [](wire::Probe& p) { p.LocalIndex = 15; });
  return kinds;
}

// A stranger's socket, whose reader judges what the flooded engine sends
// back: answers must be to valid requests of this very socket, each at most
// once, from the session socket, with the engine's capability.
class Stranger {
 public:
  // Binds ip inside ns; the flood goes to target.
  static std::unique_ptr<Stranger> Bind(const testing::Netns& ns, const char* ip, UDPAddr target, uint8_t index,
                                        wire::CapabilityBytes cap, std::vector<std::string> kindNames) {
    std::unique_ptr<Stranger> s(new Stranger(target, index, cap, std::move(kindNames)));
    auto socket = lab::WatchedSocket::Bind(
        ns, UDPAddr{*IPAddr::Parse(ip), 0},
        [self = s.get()](std::span<const uint8_t> d, const UDPAddr& from) { self->judge(d, from); });
    EXPECT_TRUE(socket.has_value()) << socket.error().Message();
    if (!socket) return nullptr;
    s->socket_ = std::move(*socket);
    return s;
  }

  void stop() { socket_->stop(); }
  lab::FloodSender sender() const { return {socket_.get(), target_}; }
  // After stop():
  int answered() const { return static_cast<int>(answered_.size()); }
  // The engine's own probe requests: the stranger may sit on a port that
  // the peer's descriptor predicts.
  int requests() const { return requests_; }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  Stranger(UDPAddr target, uint8_t index, wire::CapabilityBytes cap, std::vector<std::string> kindNames)
      : target_(target), index_(index), cap_(cap), kindNames_(std::move(kindNames)) {}

  void judge(std::span<const uint8_t> data, const UDPAddr& source) {
    auto probe = wire::DecodeProbe(data, platform::UnixMillis());
    if (probe && probe->Kind == wire::kProbeRequest) {
      ++requests_;
      return;
    }
    std::ostringstream fault;
    if (!probe) {
      fault << data.size() << "-byte datagram that is no probe from " << source.String();
    } else if (source.port != target_.port) {
      fault << "answer from " << source.String() << ", not the session socket";
    } else if (probe->Capability != cap_) {
      fault << "answer without the engine's capability";
    } else if (probe->Nonce[0] != kValidKind || probe->Nonce[1] != index_) {
      fault << "answered a " << (probe->Nonce[0] < kindNames_.size() ? kindNames_[probe->Nonce[0]] : "foreign probe")
            << " (sender " << int(probe->Nonce[1]) << ")";
    } else if (!answered_.insert(probe->Nonce).second) {
      fault << "answered a replayed request";
    } else {
      return;
    }
    faults_.push_back(fault.str());
  }

  const UDPAddr target_;
  const uint8_t index_;
  const wire::CapabilityBytes cap_;
  const std::vector<std::string> kindNames_;
  // Written by the reader thread only; read after stop().
  std::set<std::array<uint8_t, wire::kProbeNonceSize>> answered_;
  int requests_ = 0;
  std::vector<std::string> faults_;
  std::unique_ptr<lab::WatchedSocket> socket_;  // last: its reader stops first
};

const Event* findEvent(const EngineHost& host, std::string_view summary) {
  for (const Event& e : host.history()) {
    if (e.summary() == summary) return &e;
  }
  return nullptr;
}

TEST(FaultPeerFloodTest, RealPeerConnectsThroughAFloodOfJunkAndWrongProbes) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto pair = lab::startPair(kTokenA, kTokenB);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EngineHost& a = *pair->a;
  EngineHost& b = *pair->b;
  auto signalA = a.waitFor("signal descriptor", 30s);
  ASSERT_TRUE(signalA.has_value()) << signalA.error().Message();
  auto signalB = b.waitFor("signal descriptor", 30s);
  ASSERT_TRUE(signalB.has_value()) << signalB.error().Message();
  const UDPAddr target = sessionSocket(lab::TwoHostLab::kAddressA, *signalA);
  const UDPAddr peerSocket = sessionSocket(lab::TwoHostLab::kAddressB, *signalB);
  const auto capA = capabilityOf(*signalA), capB = capabilityOf(*signalB);
  ASSERT_TRUE(target.port && peerSocket.port && capA && capB) << signalA->line << "\n" << signalB->line;

  // Strangers on the peer's host and on the engine's own host; the second
  // knows the engine's capability.
  const ProbeFloodContext context{*capA, *capB, pair->paramsA.generation, 1};
  std::vector<lab::FloodKind> kinds = probeFloodKinds(context);
  std::vector<std::string> names;
  for (const auto& k : kinds) names.push_back(k.name);
  auto s0 = Stranger::Bind(pair->net->B(), lab::TwoHostLab::kAddressB, target, 0, *capA, names);
  auto s1 = Stranger::Bind(pair->net->A(), "127.0.0.1", UDPAddr{IPAddr::V4Loopback(), target.port}, 1, *capA, names);
  ASSERT_TRUE(s0 && s1);

  const lab::Holdings before = lab::holdingsOf(a.process());
  // A probes alone for two seconds under the flood before its descriptor
  // reaches B; the flood goes on through the hand-off and the relays' use.
  lab::Flood f({s0->sender(), s1->sender()}, std::move(kinds), 12'000 / lab::kLoadScale,
               std::chrono::microseconds(1000 * lab::kLoadScale));
  auto took = lab::connectPublished(a, pair->paramsA, *signalA, b, pair->paramsB, *signalB, {.delayA = 2000ms}, 30s);
  if (!took) {
    f.stop();
    FAIL() << took.error().Message() << "\nA: " << ::testing::PrintToString(a.summaries())
           << "\nB: " << ::testing::PrintToString(b.summaries());
  }
  const Event* loopbackA = findEvent(a, "loopback");
  const Event* loopbackB = findEvent(b, "loopback");
  ASSERT_TRUE(loopbackA && loopbackB);
  // The route is the real peer's socket, never a stranger's.
  const LineMessage selected = loopbackA->object("selectedRemoteEndpoint");
  EXPECT_EQ(stringValue(rawValue(selected, "address")), peerSocket.ip.String());
  EXPECT_EQ(rawValue(selected, "port"), std::to_string(peerSocket.port));

  auto relayA = lab::openRelay(pair->net->A(), *loopbackA);
  auto relayB = lab::openRelay(pair->net->B(), *loopbackB);
  ASSERT_TRUE(relayA && relayB) << (relayA ? relayB.error() : relayA.error()).Message();
  const int messages = 200 / lab::kLoadScale;
  const lab::EchoTally echo = lab::echoLoad(*relayA, *relayB, "through the flood", messages);
  f.stop();
  s0->stop();
  s1->stop();
  const lab::Holdings after = lab::holdingsOf(a.process());

  EXPECT_EQ(echo.echoed, messages);
  EXPECT_EQ(echo.foreign, 0) << "a stranger's datagram reached a relay client";
  for (const Stranger* s : {s0.get(), s1.get()}) {
    EXPECT_EQ(s->faults(), std::vector<std::string>{});
  }
  // The engine kept answering the one sender that knows its capability.
  EXPECT_GT(s1->answered(), 0);
  // Generous bounds: the relay itself adds a TURN server with its buffers
  // and threads. A flood that left anything behind per datagram would pass
  // them by far.
  const long rssBound = lab::kSanitized ? 64 * 1024 : 8 * 1024;
  ASSERT_GT(before.rssKiB, 0);
  ASSERT_GT(after.rssKiB, 0);
  EXPECT_LT(after.rssKiB - before.rssKiB, rssBound) << "resident memory grew under the flood";
  EXPECT_LE(after.files - before.files, 8) << "open descriptors grew under the flood";

  const std::string sent = "at a probing session socket, from a stranger on each host: " + f.describe();
  std::ostringstream held;
  held << "connected " << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
       << " ms after the later descriptor (the first side probed 2 s alone under the flood); route to the real peer;"
       << " relays echoed " << echo.echoed << "/" << messages << " under the flood (" << echo.resent << " resent, "
       << echo.foreign << " foreign); valid requests answered once each: " << s0->answered() + s1->answered()
       << ", replays, wrong probes and strangers' faults seen: " << s0->faults().size() + s1->faults().size()
       << "; before " << before.text() << ", after " << after.text();
  lab::recordFault(sent, held.str());
  std::cout << "sent: " << sent << "\nheld: " << held.str() << "\n";

  lab::expectCleanExit(a.finish(20s));
  lab::expectCleanExit(b.finish(20s));
}

// One stray datagram, and where it comes from.
struct Stray {
  const char* name;
  std::function<Bytes(const wire::Probe& valid, const Bytes& lastValid)> make;
  bool peerOnly = false;  // a replay from another address is a new request
};

TEST(FaultPeerFloodTest, NoStrayDatagramEndsAProbingSession) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto net = lab::TwoHostLab::Create();
  ASSERT_TRUE(net.has_value()) << net.error().Message();
  auto host = EngineHost::Start((*net)->A(), kTokenA);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EngineHost& a = **host;
  StartParams params;
  params.capability = wire::NewCapability().value();
  const wire::CapabilityBytes capA = wire::decodeCapability(params.capability).value();
  // The capability of the scripted peer's descriptor: the bytes 0 to 31.
  wire::CapabilityBytes capPeer;
  for (size_t i = 0; i < capPeer.size(); ++i) capPeer[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(a.send(lab::startCommand(kTokenA, params)).has_value());
  auto signal = a.waitFor("signal descriptor", 30s);
  ASSERT_TRUE(signal.has_value()) << signal.error().Message();
  const UDPAddr target = sessionSocket(lab::TwoHostLab::kAddressA, *signal);
  ASSERT_NE(target.port, 0);

  std::unique_ptr<testing::ProbePeer> peer, outsider;
  ASSERT_TRUE(testing::RunInNetns((*net)->B(), [&] {
                peer = testing::ProbePeer::Bind(*IPAddr::Parse(lab::TwoHostLab::kAddressB)).value_or(nullptr);
              }).has_value());
  ASSERT_TRUE(testing::RunInNetns((*net)->A(), [&] {
                outsider = testing::ProbePeer::Bind(IPAddr::V4Loopback()).value_or(nullptr);
              }).has_value());
  ASSERT_TRUE(peer && outsider);
  ASSERT_TRUE(a.send(lab::remoteSignalCommand(kTokenA, params.to, params.generation,
                                              lab::scriptedPeerSignal(params, peer->Addr().String(), 60s)))
                  .has_value());
  ASSERT_TRUE(a.waitFor("peer-status probing", 10s).has_value());

  auto request = [&] {
    wire::Probe p = wire::newProbe(wire::kProbeRequest, params.generation, platform::UnixMillis() + 60'000, capA).value();
    return p;
  };
  auto cut = [](size_t n) {
    return [n](const wire::Probe& p, const Bytes&) {
      Bytes b = probeBytes(p);
      b.resize(n);
      return b;
    };
  };
  auto random = [](size_t n) { return [n](const wire::Probe&, const Bytes&) { return lab::randomBytes(n); }; };
  auto changed = [](std::function<void(wire::Probe&)> change) {
    return [change](const wire::Probe& valid, const Bytes&) {
      wire::Probe p = valid;
      (void)platform::RandomBytes(p.Nonce);
      change(p);
      return probeBytes(p);
    };
  };
  const std::vector<Stray> strays = {
      {"an empty datagram", random(0)},
      {"1 byte", random(1)},
      {"a probe cut to 67 bytes", cut(67)},
      {"a probe and one byte more (69)", cut(69)},
      {"128 bytes", random(128)},
      {"129 bytes", random(129)},
      {"2048 bytes, the read buffer's size", random(2048)},
      {"2049 bytes, read truncated", random(2049)},
      {"9000 bytes", random(9000)},
      {"65507 bytes, the largest UDP payload", random(kLargestDatagram)},
      {"a probe of version 2",
       [](const wire::Probe& p, const Bytes&) {
         Bytes b = probeBytes(p);
         b[4] = 2;
         return b;
       }},
      {"a request with the peer's own capability", changed([&](wire::Probe& p) { p.Capability = capPeer; })},
      {"a request of another generation", changed([&](wire::Probe& p) { p.Generation = params.generation + 1; })},
      {"a response to no request", changed([&](wire::Probe& p) {
         p.Kind = wire::kProbeReply;
         p.Capability = capPeer;
       })},
      {"an expired request", changed([](wire::Probe& p) { p.ExpiresAt = platform::UnixMillis() - 1; })},
      {"the last valid request again", [](const wire::Probe&, const Bytes& last) { return last; }, true},
  };

  Bytes lastValid;
  int sent = 0, answered = 0;
  // After each stray, a fresh valid request from the peer must be answered,
  // and nothing else may be.
  auto answersNext = [&](const std::string& after) {
    wire::Probe live = request();
    lastValid = probeBytes(live);
    ASSERT_TRUE(peer->Send(lastValid, target).has_value());
    auto got = peer->NextProbe(wire::kProbeReply, 5s);
    ASSERT_TRUE(got.has_value()) << "no answer to a valid request after " << after << ": "
                                 << ::testing::PrintToString(a.summaries());
    ASSERT_EQ(got->probe.Nonce, live.Nonce) << "answered something else after " << after;
    EXPECT_EQ(got->probe.Capability, capA);
    ++answered;
  };
  answersNext("nothing");
  for (const Stray& s : strays) {
    for (testing::ProbePeer* from : {peer.get(), outsider.get()}) {
      if (s.peerOnly && from != peer.get()) continue;
      const std::string what = std::string(s.name) + (from == peer.get() ? " from the peer" : " from a stranger");
      SCOPED_TRACE(what);
      ASSERT_TRUE(from->Send(s.make(request(), lastValid), target).has_value());
      ++sent;
      answersNext(what);
      if (HasFatalFailure()) return;
    }
  }
  // Nothing a stranger sent deserved an answer.
  auto toOutsider = outsider->NextDatagram(200ms);
  EXPECT_FALSE(toOutsider.has_value()) << toOutsider->data.size() << " bytes to the stranger";

  // The peer answers the engine's next request, and the session connects.
  auto req = peer->NextProbe(wire::kProbeRequest, 10s);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  wire::Probe reply = req->probe;
  reply.Kind = wire::kProbeReply;
  reply.Capability = capPeer;
  ASSERT_TRUE(peer->SendProbe(reply, req->source).has_value());
  ASSERT_TRUE(a.waitFor("status connected", 10s).has_value()) << ::testing::PrintToString(a.summaries());
  EXPECT_EQ(a.summaries(), (std::vector<std::string>{"peer-status probing", "status probing", "signal descriptor",
                                                     "peer-status probing", "signal probe-selected", "loopback",
                                                     "peer-status connected", "status connected"}));

  lab::recordFault(std::to_string(sent) + " single stray datagrams (" + std::to_string(strays.size()) +
                       " kinds: empty, 1 to 65507 bytes, bad version, wrong capability, other generation, "
                       "response to no request, expired, replay), each from the peer's address and from a "
                       "stranger, at a probing session",
                   "valid requests answered before and after every stray: " + std::to_string(answered) + "/" +
                       std::to_string(sent + 1) +
                       "; no stray answered; the session then connected "
                       "with its events in order");
  lab::expectCleanExit(a.finish(20s));
}

}  // namespace
}  // namespace orbelune::cmd
