// The probe attempt end to end: two engines on loopback, and one engine
// against a scripted peer for every refusal path.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/engine_probes.h"
#include "testing/loopback.h"
#include "testing/probe_peer.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::Is;
using platform::IPAddr;
using platform::UDPAddr;
using testing::CapabilityOf;
using testing::HostEndpoint;
using testing::MakeDescriptor;
using testing::ProbePeer;
using testing::ReceivedProbe;

using Nonce = std::array<uint8_t, wire::kProbeNonceSize>;

constexpr uint64_t kGeneration = 6;
constexpr auto kWait = std::chrono::seconds(5);
// Proofs of the peer's flows count this long.
constexpr platform::Millis kFlowAge{60'000};

Context boundedContext(std::chrono::seconds d = kWait) {
  return Context::WithTimeout(Context::Background(), d).first;
}

std::vector<uint8_t> encode(const wire::Probe& p) {
  auto bytes = p.MarshalBinary(platform::UnixMillis());
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

TEST(TwoEnginesTest, ConnectOnLoopbackBothWays) {
  auto socketA = testing::BindLoopbackUDP();
  auto socketB = testing::BindLoopbackUDP();
  auto descA = MakeDescriptor(kGeneration, {HostEndpoint(socketA->LocalAddr())}, 60'000, "peer-a", "peer-b");
  auto descB = MakeDescriptor(kGeneration, {HostEndpoint(socketB->LocalAddr())}, 60'000, "peer-b", "peer-a");
  auto a = NewEngine(socketA, descA);
  auto b = NewEngine(socketB, descB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->StartProbe(platform::UnixMillis(), descB));
  ASSERT_TRUE((*b)->StartProbe(platform::UnixMillis(), descA));

  auto [stateA, stA] = (*a)->WaitRoute(boundedContext());
  auto [stateB, stB] = (*b)->WaitRoute(boundedContext());
  ASSERT_TRUE(stA && stB);
  EXPECT_EQ(stateA.Status, kRouteConnected);
  EXPECT_EQ(stateA.Reason, kReasonBidirectionalProbe);
  EXPECT_EQ(stateA.Generation, kGeneration);
  EXPECT_EQ(stateA.Peer, HostEndpoint(socketB->LocalAddr()));
  EXPECT_EQ(stateA.Local, descA.Endpoints[0]);
  EXPECT_EQ(stateA.LocalAddr, socketA->LocalAddr().String());
  EXPECT_EQ(stateB.Peer, HostEndpoint(socketA->LocalAddr()));
  EXPECT_EQ(stateB.Local, descB.Endpoints[0]);

  // Both hand over; each socket then carries the other's datagrams.
  auto takenA = (*a)->TakeSelectedConn();
  auto takenB = (*b)->TakeSelectedConn();
  ASSERT_TRUE(takenA && takenB);
  EXPECT_EQ(takenA->Peer, stateA.Peer);
}

TEST(TwoEnginesTest, DualStackSocketsSeeIPv4PeersAsMappedHosts) {
  // Engines that bind their own dual-stack sockets report IPv4 peers in the
  // IPv4-mapped form: classified "host", written as plain IPv4.
  auto descA = MakeDescriptor(kGeneration, {HostEndpoint(UDPAddr{IPAddr::V4Loopback(), 1})});
  auto a = NewEngine(nullptr, descA);
  ASSERT_TRUE(a);
  const uint16_t portA = (*a)->Conn()->LocalAddr().port;
  auto descB = MakeDescriptor(kGeneration, {HostEndpoint(UDPAddr{IPAddr::V4Loopback(), 1})}, 60'000, "peer-b",
                              "peer-a");
  auto b = NewEngine(nullptr, descB);
  ASSERT_TRUE(b);
  const uint16_t portB = (*b)->Conn()->LocalAddr().port;
  descA.Endpoints = {HostEndpoint(UDPAddr{IPAddr::V4Loopback(), portA})};
  descB.Endpoints = {HostEndpoint(UDPAddr{IPAddr::V4Loopback(), portB})};
  ASSERT_TRUE((*a)->SetLocalEndpoints(descA.Endpoints));
  ASSERT_TRUE((*b)->SetLocalEndpoints(descB.Endpoints));
  ASSERT_TRUE((*a)->StartProbe(platform::UnixMillis(), descB));
  ASSERT_TRUE((*b)->StartProbe(platform::UnixMillis(), descA));
  auto [stateA, stA] = (*a)->WaitRoute(boundedContext());
  ASSERT_TRUE(stA) << stA.error().Message();
  EXPECT_EQ(stateA.Peer, HostEndpoint(UDPAddr{IPAddr::V4Loopback(), portB}));
  EXPECT_EQ(stateA.Local, descA.Endpoints[0]);
}

// One engine E with two local endpoints, probing a scripted peer P that owns
// E's one remote endpoint.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = testing::BindLoopbackUDP();
    ASSERT_TRUE(socket_);
    const UDPAddr addr = socket_->LocalAddr();
    local_ = MakeDescriptor(kGeneration,
                            {HostEndpoint(addr), HostEndpoint(UDPAddr{IPAddr::V4(127, 0, 0, 2), addr.port})},
                            60'000, "peer-e", "peer-p");
    auto engine = NewEngine(socket_, local_);
    ASSERT_TRUE(engine);
    engine_ = *engine;
    peer_ = *ProbePeer::Bind();
    other_ = *ProbePeer::Bind();
    remote_ = MakeDescriptor(kGeneration, {HostEndpoint(peer_->Addr())}, 60'000, "peer-p", "peer-e");
    ASSERT_TRUE(engine_->StartProbe(platform::UnixMillis(), remote_));
  }

  UDPAddr engineAddr() const { return socket_->LocalAddr(); }

  // E's next request naming its local endpoint j.
  ReceivedProbe requestFromEngine(uint8_t j) {
    for (;;) {
      auto got = peer_->NextProbe(wire::kProbeRequest, kWait);
      if (!got) {
        ADD_FAILURE() << "no request: " << got.error().Message();
        return {};
      }
      if (got->probe.LocalIndex == j) return *got;
    }
  }

  // A valid response to one of E's requests.
  wire::Probe responseTo(const wire::Probe& request) const {
    wire::Probe p = request;
    p.Kind = wire::kProbeReply;
    p.Capability = CapabilityOf(remote_);
    return p;
  }

  // A valid request of the peer to E, with a fresh nonce.
  wire::Probe requestToEngine() const {
    auto p = wire::newProbe(wire::kProbeRequest, kGeneration, local_.ExpiresAt, CapabilityOf(local_));
    return p ? *p : wire::Probe{};
  }

  std::shared_ptr<platform::UDPSocket> socket_;
  wire::Descriptor local_;
  wire::Descriptor remote_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<ProbePeer> peer_;
  std::unique_ptr<ProbePeer> other_;
};

struct RefusalCase {
  const char* name;
  std::vector<uint8_t> datagram;
  UDPAddr source;
  const platform::Error* want;
};

TEST_F(ScriptedPeerTest, RefusedProbesAreNotAnsweredAndLeaveTheRoute) {
  const ReceivedProbe request0 = requestFromEngine(0);
  const ReceivedProbe request1 = requestFromEngine(1);
  const UDPAddr p = peer_->Addr();

  wire::Probe ownCapability = requestToEngine();
  ownCapability.Capability = CapabilityOf(remote_);
  wire::Probe senderIndex = requestToEngine();
  senderIndex.LocalIndex = 1;  // the peer published one endpoint
  wire::Probe receiverIndex = requestToEngine();
  receiverIndex.RemoteIndex = 2;  // E published two
  wire::Probe olderRequest = requestToEngine();
  olderRequest.Generation = kGeneration - 1;
  wire::Probe unknownNonce = responseTo(request0.probe);
  unknownNonce.Nonce[0] ^= 0xff;
  wire::Probe swapped = responseTo(request1.probe);
  std::swap(swapped.LocalIndex, swapped.RemoteIndex);
  wire::Probe engineCapability = responseTo(request0.probe);
  engineCapability.Capability = CapabilityOf(local_);
  wire::Probe olderResponse = responseTo(request0.probe);
  olderResponse.Generation = kGeneration + 1;
  std::vector<uint8_t> oversized = encode(requestToEngine());
  oversized.resize(200);
  std::vector<uint8_t> malformed = encode(requestToEngine());
  malformed.resize(70);

  const std::vector<RefusalCase> cases = {
      {"request with the sender's own capability", encode(ownCapability), p, &ErrProbeFromWrongPeer()},
      {"request naming a sender endpoint out of range", encode(senderIndex), p, &ErrProbeFromWrongPeer()},
      {"request naming a receiver endpoint out of range", encode(receiverIndex), p, &ErrProbeFromWrongPeer()},
      {"request of another generation", encode(olderRequest), p, &ErrStaleGeneration()},
      {"request from 0.0.0.0", encode(requestToEngine()), UDPAddr{IPAddr::V4Any(), p.port},
       &ErrProbeFromWrongPeer()},
      {"request from port 0", encode(requestToEngine()), UDPAddr{p.ip, 0}, &ErrProbeFromWrongPeer()},
      {"request from a multicast address", encode(requestToEngine()), UDPAddr{IPAddr::V4(224, 0, 0, 1), p.port},
       &ErrProbeFromWrongPeer()},
      {"response to a nonce never sent", encode(unknownNonce), p, &ErrProbeFromWrongPeer()},
      {"response with swapped indices", encode(swapped), p, &ErrProbeFromWrongPeer()},
      {"response with the engine's own capability", encode(engineCapability), p, &ErrProbeFromWrongPeer()},
      {"response of another generation", encode(olderResponse), p, &ErrStaleGeneration()},
      {"200-byte datagram", oversized, p, &wire::ErrOversizedProbe()},
      {"70-byte datagram", malformed, p, &wire::ErrMalformedProbe()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = testing::EngineProbes::Handle(*engine_, c.datagram, c.source, platform::UnixMillis());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().Message();
    EXPECT_EQ(engine_->State().Status, kRouteProbing);
  }

  // The same datagrams through the socket, then one valid marker request:
  // the first answer the peer gets is the marker's.
  for (const auto& c : cases) {
    if (c.source != p) continue;
    ASSERT_TRUE(peer_->Send(c.datagram, engineAddr()));
  }
  const wire::Probe marker = requestToEngine();
  ASSERT_TRUE(peer_->SendProbe(marker, engineAddr()));
  auto answer = peer_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->probe.Nonce, marker.Nonce);
  EXPECT_EQ(answer->probe.Capability, CapabilityOf(local_));
  EXPECT_EQ(answer->probe.LocalIndex, marker.LocalIndex);
  EXPECT_EQ(answer->probe.RemoteIndex, marker.RemoteIndex);
  EXPECT_EQ(answer->probe.ExpiresAt, marker.ExpiresAt);
  EXPECT_EQ(engine_->State().Status, kRouteProbing);
}

TEST_F(ScriptedPeerTest, RequestReplayIsPerSourceAddress) {
  const std::vector<uint8_t> request = encode(requestToEngine());
  ASSERT_TRUE(peer_->Send(request, engineAddr()));
  auto first = peer_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(first);

  EXPECT_TRUE(Is(testing::EngineProbes::Handle(*engine_, request, peer_->Addr(), platform::UnixMillis()).error(), ErrReplayedProbe()));
  ASSERT_TRUE(peer_->Send(request, engineAddr()));
  const wire::Probe marker = requestToEngine();
  ASSERT_TRUE(peer_->SendProbe(marker, engineAddr()));
  auto next = peer_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->probe.Nonce, marker.Nonce);

  // From a second address the same request is a new one.
  ASSERT_TRUE(other_->Send(request, engineAddr()));
  auto again = other_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->probe.Nonce, first->probe.Nonce);
}

TEST_F(ScriptedPeerTest, ARequestFromAnUntriedSourceIsAnsweredAndProbedBackOnce) {
  // `other_` is no endpoint the peer published: a NAT mapping the train
  // never aims at. Its request gets the answer and then one request of our
  // own: the indices swapped, a fresh nonce, the peer's capability.
  const wire::Probe first = [&] {
    wire::Probe p = requestToEngine();
    p.RemoteIndex = 1;
    return p;
  }();
  ASSERT_TRUE(other_->SendProbe(first, engineAddr()));
  auto answer = other_->NextDatagram(kWait);
  ASSERT_TRUE(answer) << answer.error().Message();
  auto decoded = wire::DecodeProbe(answer->data, platform::UnixMillis());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Kind, wire::kProbeReply);
  EXPECT_EQ(decoded->Nonce, first.Nonce);
  auto triggered = other_->NextDatagram(kWait);
  ASSERT_TRUE(triggered) << triggered.error().Message();
  auto check = wire::DecodeProbe(triggered->data, platform::UnixMillis());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Kind, wire::kProbeRequest);
  EXPECT_EQ(check->LocalIndex, 1);
  EXPECT_EQ(check->RemoteIndex, 0);
  EXPECT_EQ(check->Generation, kGeneration);
  EXPECT_EQ(check->ExpiresAt, remote_.ExpiresAt);
  EXPECT_EQ(check->Capability, CapabilityOf(remote_));
  EXPECT_NE(check->Nonce, first.Nonce);

  // Once per source: a second request, and a copy of the peer's own request
  // replayed from here (which proves nothing), get their answers alone.
  const wire::Probe peerOwn = requestToEngine();
  ASSERT_TRUE(peer_->SendProbe(peerOwn, engineAddr()));
  ASSERT_TRUE(peer_->NextProbe(wire::kProbeReply, kWait));
  const wire::Probe second = requestToEngine();
  ASSERT_TRUE(other_->SendProbe(peerOwn, engineAddr()));
  ASSERT_TRUE(other_->SendProbe(second, engineAddr()));
  for (const Nonce& want : {peerOwn.Nonce, second.Nonce}) {
    auto next = other_->NextDatagram(kWait);
    ASSERT_TRUE(next) << next.error().Message();
    auto p = wire::DecodeProbe(next->data, platform::UnixMillis());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Kind, wire::kProbeReply);
    EXPECT_EQ(p->Nonce, want);
  }

  // Its answer selects the flow it went to: the request already proved
  // the IP.
  ASSERT_TRUE(other_->SendProbe(responseTo(*check), engineAddr()));
  auto [state, st] = engine_->WaitRoute(boundedContext());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(state.Peer, HostEndpoint(other_->Addr()));
  EXPECT_EQ(state.Local, local_.Endpoints[1]);
}

TEST_F(ScriptedPeerTest, TriggeredRequestsGoToAFewSourcesOnly) {
  std::vector<std::unique_ptr<ProbePeer>> sources;
  for (size_t i = 0; i <= kMaxTriggeredSources; ++i) {
    auto p = ProbePeer::Bind();
    ASSERT_TRUE(p);
    sources.push_back(std::move(*p));
  }
  // Each source gets its answer; the first kMaxTriggeredSources a request of
  // ours after it, the last one only the answers to its two requests.
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(i);
    const bool last = i == kMaxTriggeredSources;
    const wire::Probe a = requestToEngine();
    const wire::Probe b = requestToEngine();
    ASSERT_TRUE(sources[i]->SendProbe(a, engineAddr()));
    if (last) {
      ASSERT_TRUE(sources[i]->SendProbe(b, engineAddr()));
    }
    std::vector<uint8_t> kinds;
    for (int n = 0; n < 2; ++n) {
      auto got = sources[i]->NextDatagram(kWait);
      ASSERT_TRUE(got) << got.error().Message();
      auto p = wire::DecodeProbe(got->data, platform::UnixMillis());
      ASSERT_TRUE(p);
      kinds.push_back(p->Kind);
    }
    const std::vector<uint8_t> want = last ? std::vector<uint8_t>{wire::kProbeReply, wire::kProbeReply}
                                           : std::vector<uint8_t>{wire::kProbeReply, wire::kProbeRequest};
    EXPECT_EQ(kinds, want);
  }
}

TEST_F(ScriptedPeerTest, ResponsesWaitForARequestFromTheirIPAndLaterOnesReplaceThePair) {
  const ReceivedProbe request0 = requestFromEngine(0);
  const ReceivedProbe request1 = requestFromEngine(1);

  // The response is valid, but nothing from its IP has shown our own
  // capability yet: it waits.
  auto held = testing::EngineProbes::Handle(*engine_, encode(responseTo(request0.probe)), peer_->Addr(),
                                            platform::UnixMillis());
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), ErrResponseHeld()));
  EXPECT_EQ(engine_->State().Status, kRouteProbing);

  // The peer's request proves the IP, is answered, and the waiting response
  // selects its pair.
  const wire::Probe marker = requestToEngine();
  ASSERT_TRUE(peer_->SendProbe(marker, engineAddr()));
  auto answer = peer_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->probe.Nonce, marker.Nonce);
  auto [first, st] = engine_->WaitRoute(boundedContext());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(first.Peer, HostEndpoint(peer_->Addr()));
  EXPECT_EQ(first.Local, local_.Endpoints[0]);

  // Requests are still answered once connected.
  const wire::Probe marker2 = requestToEngine();
  ASSERT_TRUE(peer_->SendProbe(marker2, engineAddr()));
  auto answer2 = peer_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(answer2);
  EXPECT_EQ(answer2->probe.Nonce, marker2.Nonce);

  // A response from an address other than the one probed (another port of
  // the proven IP) is accepted, and that address becomes the peer.
  const auto response1 = encode(responseTo(request1.probe));
  ASSERT_TRUE(testing::EngineProbes::Handle(*engine_, response1, other_->Addr(), platform::UnixMillis()));
  const RouteState second = engine_->State();
  EXPECT_EQ(second.Status, kRouteConnected);
  EXPECT_EQ(second.Peer, HostEndpoint(other_->Addr()));
  EXPECT_EQ(second.Local, local_.Endpoints[1]);

  // The same response again: a replay from the same address; from another
  // address its pending entry is gone.
  EXPECT_TRUE(Is(testing::EngineProbes::Handle(*engine_, response1, other_->Addr(), platform::UnixMillis()).error(),
                 ErrReplayedProbe()));
  EXPECT_TRUE(Is(testing::EngineProbes::Handle(*engine_, response1, peer_->Addr(), platform::UnixMillis()).error(),
                 ErrProbeFromWrongPeer()));
  EXPECT_EQ(engine_->State(), second);
}

TEST_F(ScriptedPeerTest, ResponseToAnExpiredRequestIsRefused) {
  const ReceivedProbe request = requestFromEngine(0);
  // At a time after the request's expiry, a response that is itself still
  // within its lifetime finds no pending entry.
  const int64_t later = remote_.ExpiresAt + 1;
  wire::Probe response = responseTo(request.probe);
  response.ExpiresAt = later + 1000;
  auto st = testing::EngineProbes::Handle(*engine_, encode(response), peer_->Addr(), later);
  EXPECT_TRUE(Is(st.error(), ErrProbeFromWrongPeer()));
  EXPECT_EQ(engine_->State().Status, kRouteProbing);
}

TEST_F(ScriptedPeerTest, FlippedRequestFromAnotherAddressNeverTakesTheRoute) {
  // A device at an address the peer listed (here 127.0.0.3) receives one of
  // our requests and sends it back as a response: kind byte flipped, every
  // other byte, the peer's capability included, as it came.
  auto stranger = ProbePeer::Bind(IPAddr::V4(127, 0, 0, 3));
  ASSERT_TRUE(stranger);
  const ReceivedProbe request0 = requestFromEngine(0);
  const ReceivedProbe request1 = requestFromEngine(1);
  wire::Probe flipped = request0.probe;
  flipped.Kind = wire::kProbeReply;
  const int64_t now = platform::UnixMillis();
  EXPECT_TRUE(Is(testing::EngineProbes::Handle(*engine_, encode(flipped), (*stranger)->Addr(), now).error(),
                 ErrResponseHeld()));
  // It cannot prove its IP: it never saw our capability.
  wire::Probe guess = requestToEngine();
  guess.Capability = CapabilityOf(remote_);
  EXPECT_TRUE(Is(testing::EngineProbes::Handle(*engine_, encode(guess), (*stranger)->Addr(), now).error(),
                 ErrProbeFromWrongPeer()));
  // The real peer proving its own IP does not release the stranger's
  // response; the peer's own response selects the peer.
  ASSERT_TRUE(testing::EngineProbes::Handle(*engine_, encode(requestToEngine()), peer_->Addr(), now));
  EXPECT_EQ(engine_->State().Status, kRouteProbing);
  ASSERT_TRUE(testing::EngineProbes::Handle(*engine_, encode(responseTo(request1.probe)), peer_->Addr(), now));
  const RouteState state = engine_->State();
  EXPECT_EQ(state.Status, kRouteConnected);
  EXPECT_EQ(state.Peer, HostEndpoint(peer_->Addr()));
  EXPECT_EQ(state.Local, local_.Endpoints[1]);
}

TEST_F(ScriptedPeerTest, AnswersRequestsForTheRelayAfterTheHandOff) {
  const ReceivedProbe request = requestFromEngine(0);
  ASSERT_TRUE(peer_->SendProbe(requestToEngine(), engineAddr()));
  ASSERT_TRUE(peer_->NextProbe(wire::kProbeReply, kWait));
  ASSERT_TRUE(peer_->SendProbe(responseTo(request.probe), engineAddr()));
  ASSERT_TRUE(engine_->WaitRoute(boundedContext()).second);
  auto taken = engine_->TakeSelectedConn();
  ASSERT_TRUE(taken);
  platform::PacketConn& conn = *taken->Conn;
  ASSERT_TRUE(conn.SetReadDeadline(platform::MonoClock::now() + kWait));

  // The taker reads; the engine answers what is a probe request for it.
  auto readOne = [&] {
    std::array<uint8_t, 2048> buf{};
    auto got = conn.ReadFrom(buf);
    EXPECT_TRUE(got);
    return std::make_pair(std::vector<uint8_t>(buf.begin(), buf.begin() + (got ? got->n : 0)),
                          got ? got->source : UDPAddr{});
  };
  const wire::Probe valid = requestToEngine();
  ASSERT_TRUE(peer_->SendProbe(valid, engineAddr()));
  auto [data, source] = readOne();
  EXPECT_TRUE(engine_->AnswerProbeRequest(data, source, conn));
  auto answer = peer_->NextProbe(wire::kProbeReply, kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->probe.Nonce, valid.Nonce);
  EXPECT_EQ(answer->probe.Capability, CapabilityOf(local_));

  // Not for the engine: the replay, someone else's capability, a response,
  // and datagrams that are no probe at all.
  EXPECT_FALSE(engine_->AnswerProbeRequest(data, source, conn));
  wire::Probe foreign = requestToEngine();
  foreign.Capability = CapabilityOf(remote_);
  EXPECT_FALSE(engine_->AnswerProbeRequest(encode(foreign), source, conn));
  EXPECT_FALSE(engine_->AnswerProbeRequest(encode(responseTo(valid)), source, conn));
  EXPECT_FALSE(engine_->AnswerProbeRequest(std::vector<uint8_t>(68, 0x42), source, conn));
  EXPECT_FALSE(engine_->AnswerProbeRequest(std::vector<uint8_t>{'r', 't', 'p'}, source, conn));

  // Sources that proved themselves with a valid probe are the peer's flows,
  // in either address form; a wrong capability proves nothing.
  EXPECT_TRUE(engine_->IsPeerFlow(peer_->Addr(), kFlowAge));
  EXPECT_TRUE(engine_->IsPeerFlow(UDPAddr{IPAddr::Parse("::ffff:" + peer_->Addr().ip.String()).value(),
                                          peer_->Addr().port},
                                  kFlowAge));
  const UDPAddr otherFlow{peer_->Addr().ip, static_cast<uint16_t>(peer_->Addr().port + 1)};
  EXPECT_FALSE(engine_->AnswerProbeRequest(encode(foreign), otherFlow, conn));
  EXPECT_FALSE(engine_->IsPeerFlow(otherFlow, kFlowAge));
  EXPECT_TRUE(engine_->AnswerProbeRequest(encode(requestToEngine()), otherFlow, conn));
  EXPECT_TRUE(engine_->IsPeerFlow(otherFlow, kFlowAge));
  // A copy of a request from yet another port is answered (the replay table
  // is per source) but proves nothing: the request proved its first source.
  const UDPAddr copier{peer_->Addr().ip, static_cast<uint16_t>(peer_->Addr().port + 2)};
  EXPECT_TRUE(engine_->AnswerProbeRequest(data, copier, conn));
  EXPECT_FALSE(engine_->IsPeerFlow(copier, kFlowAge));

  ASSERT_TRUE(engine_->Close());
  EXPECT_FALSE(engine_->AnswerProbeRequest(encode(requestToEngine()), source, conn));
}

TEST(ProbeTrainTest, BurstsAreLocalMajorWithFreshNonces) {
  // Three remote endpoints that all reach one wildcard socket.
  auto peer = ProbePeer::Bind(IPAddr::V4Any());
  ASSERT_TRUE(peer);
  const uint16_t port = (*peer)->Addr().port;
  auto remote = MakeDescriptor(kGeneration,
                               {HostEndpoint(UDPAddr{IPAddr::V4(127, 0, 0, 1), port}),
                                HostEndpoint(UDPAddr{IPAddr::V4(127, 0, 0, 2), port}),
                                HostEndpoint(UDPAddr{IPAddr::V4(127, 0, 0, 3), port})},
                               60'000, "peer-p", "peer-e");
  auto socket = testing::BindLoopbackUDP();
  auto local = MakeDescriptor(kGeneration, {HostEndpoint(socket->LocalAddr()),
                                            HostEndpoint(UDPAddr{IPAddr::V4(127, 0, 0, 9), 4000})});
  auto engine = NewEngine(socket, local);
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->StartProbe(platform::UnixMillis(), remote));

  std::set<Nonce> nonces;
  const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
  for (int burst = 0; burst < 2; ++burst) {
    for (auto [j, k] : order) {
      auto got = (*peer)->NextProbe(wire::kProbeRequest, kWait);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->probe.LocalIndex, j);
      EXPECT_EQ(got->probe.RemoteIndex, k);
      EXPECT_EQ(got->probe.Generation, kGeneration);
      EXPECT_EQ(got->probe.ExpiresAt, remote.ExpiresAt);
      EXPECT_EQ(got->probe.Capability, CapabilityOf(remote));
      EXPECT_EQ(got->source, socket->LocalAddr());
      nonces.insert(got->probe.Nonce);
    }
  }
  EXPECT_EQ(nonces.size(), 12u);
}

// An engine probing a scripted peer that never answers.
struct SilentPeerAttempt {
  std::unique_ptr<ProbePeer> peer = *ProbePeer::Bind();
  std::shared_ptr<Engine> engine;

  explicit SilentPeerAttempt(int64_t remoteTtlMillis) {
    auto socket = testing::BindLoopbackUDP();
    auto made = NewEngine(socket, MakeDescriptor(kGeneration, {HostEndpoint(socket->LocalAddr())}));
    if (!made) return;
    engine = *made;
    auto remote = MakeDescriptor(kGeneration, {HostEndpoint(peer->Addr())}, remoteTtlMillis, "peer-p", "peer-e");
    if (!engine->StartProbe(platform::UnixMillis(), remote)) engine.reset();
  }
};

TEST(ProbeTrainTest, RemoteDescriptorExpiryEndsTheAttempt) {
  SilentPeerAttempt attempt(1'000);
  ASSERT_TRUE(attempt.engine);
  auto [state, st] = attempt.engine->WaitRoute(boundedContext());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDirectRouteUnavailable()));
  EXPECT_EQ(state.Status, kRouteUnavailable);
  EXPECT_EQ(state.Reason, kReasonDescriptorExpired);
  EXPECT_EQ(attempt.engine->State(), state);

  // Bursts at 20, 120, 220, 320 and 420 ms went out; the next one, due at
  // 1.92 s, found the descriptor expired.
  // They are expired by now, so count them undecoded.
  int requests = 0;
  while (auto got = attempt.peer->NextDatagram(std::chrono::milliseconds(300))) {
    if (got->data.size() == wire::kProbeSize) ++requests;
  }
  EXPECT_EQ(requests, 5);
}

TEST(ProbeTrainTest, CloseEndsTheTrainWithoutAStateChange) {
  SilentPeerAttempt attempt(60'000);
  ASSERT_TRUE(attempt.engine);
  ASSERT_TRUE(attempt.peer->NextProbe(wire::kProbeRequest, kWait));
  ASSERT_TRUE(attempt.engine->Close());
  EXPECT_EQ(attempt.engine->State().Status, kRouteProbing);
  // The destructor joins both tasks; a train that kept sleeping would hold
  // it for up to 20 s and the test's timeout would catch it.
  attempt.engine.reset();
}

struct SourceCase {
  const char* source;
  const char* type;     // empty: refused
  const char* address;  // the endpoint's address text
};

TEST(EndpointFromProbeSourceTest, ClassifiesByTheReportedForm) {
  const SourceCase cases[] = {
      {"198.51.100.7:5000", "srflx", "198.51.100.7"},
      {"100.64.0.1:5000", "srflx", "100.64.0.1"},
      {"192.168.1.10:5000", "host", "192.168.1.10"},
      {"127.0.0.1:5000", "host", "127.0.0.1"},
      {"[::ffff:198.51.100.7]:5000", "host", "198.51.100.7"},
      {"[2001:470::1]:5000", "global-v6", "2001:470::1"},
      {"[2001:db8::1]:5000", "host", "2001:db8::1"},
      {"[fe80::1]:5000", "host", "fe80::1"},
      {"[fd00::1]:5000", "host", "fd00::1"},
      {"[::1]:5000", "host", "::1"},
      {"0.0.0.0:5000", "", ""},
      {"[::]:5000", "", ""},
      {"198.51.100.7:0", "", ""},
      {"224.0.0.1:5000", "", ""},
      {"[ff02::1]:5000", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto addr = UDPAddr::Parse(c.source);
    ASSERT_TRUE(addr);
    auto ep = endpointFromProbeSource(*addr);
    if (std::string_view(c.type).empty()) {
      ASSERT_FALSE(ep);
      EXPECT_TRUE(Is(ep.error(), ErrProbeFromWrongPeer()));
      EXPECT_FALSE(validProbeSource(*addr));
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->Type, c.type);
    EXPECT_EQ(ep->Address, c.address);
    EXPECT_EQ(ep->Port, 5000);
    EXPECT_EQ(ep->Transport, "udp");
    EXPECT_EQ(ep->MappingProtocol, "");
  }
  EXPECT_FALSE(endpointFromProbeSource(UDPAddr{}));
}

TEST(ProbeReplayKeyTest, NamesKindNonceAndSource) {
  const Nonce nonce = {0x00, 0x01, 0x0a, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(probeReplayKey(1, nonce, *UDPAddr::Parse("198.51.100.7:5000")),
            "1:00010aff0000000000000010:198.51.100.7:5000");
  EXPECT_EQ(probeReplayKey(2, nonce, *UDPAddr::Parse("[2001:470::1]:5000")),
            "2:00010aff0000000000000010:[2001:470::1]:5000");
}

}  // namespace
}  // namespace orbelune::engine
