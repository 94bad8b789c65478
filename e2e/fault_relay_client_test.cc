// Hostile clients of a connected session's loopback TURN relay, on the
// engine's own host: requests without or with wrong credentials, broken
// integrity, made-up and stolen nonces, oversized and truncated messages, a
// second allocation, permissions and channels for other peers, ChannelData
// on channels nobody bound; one by one with the answer each must get, and
// as a flood from several sockets while the host's own client relays to the
// peer. Whatever they send is refused or dropped, and the host's traffic
// keeps flowing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/stun/attributes.h"
#include "platform/stun/builder.h"
#include "platform/stun/channel_data.h"
#include "platform/stun/integrity.h"
#include "platform/stun/message.h"
#include "testing/host_channel.h"
#include "testing/netns_socket.h"
#include "testing/relay_load.h"
#include "testing/two_host_lab.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using platform::IPAddr;
using platform::UDPAddr;
using Bytes = std::vector<uint8_t>;
namespace stun = platform::stun;

const std::string kTokenA = "RelayHostA_0123456789abcdefghijkl";
const std::string kTokenB = "RelayHostB_0123456789abcdefghijkl";

// Answers as a test reads them: an error code, 0 for a success, or kSilent
// for a message the server drops without a word.
constexpr int kSilent = -1;

// A connected pair whose hosts hold their relay allocations, as the session
// lab's hosts do after "connected".
struct RelayLab {
  lab::EnginePair pair;
  lab::RelayClient hostA, hostB;  // the hosts' own clients, with permissions for their peers
  UDPAddr server;                 // A's loopback TURN server
  std::string username, password;
};

std::unique_ptr<RelayLab> connectedRelays() {
  auto pair = lab::startPair(kTokenA, kTokenB);
  if (!pair) {
    ADD_FAILURE() << pair.error().Message();
    return nullptr;
  }
  auto took = lab::connectPair(*pair->a, pair->paramsA, *pair->b, pair->paramsB, {}, 30s);
  if (!took) {
    ADD_FAILURE() << took.error().Message();
    return nullptr;
  }
  auto loopback = [](EngineHost& host) -> const Event* {
    for (const Event& e : host.history()) {
      if (e.summary() == "loopback") return &e;
    }
    return nullptr;
  };
  const Event* loopbackA = loopback(*pair->a);
  const Event* loopbackB = loopback(*pair->b);
  if (!loopbackA || !loopbackB) {
    ADD_FAILURE() << "no loopback event";
    return nullptr;
  }
  auto hostA = lab::openRelay(pair->net->A(), *loopbackA);
  auto hostB = lab::openRelay(pair->net->B(), *loopbackB);
  if (!hostA || !hostB) {
    ADD_FAILURE() << (hostA ? hostB.error() : hostA.error()).Message();
    return nullptr;
  }
  const LineMessage credentials = loopbackA->object("credentials");
  auto out = std::make_unique<RelayLab>();
  out->server =
      *UDPAddr::Parse(stringValue(rawValue(credentials, "address")) + ":" + std::string(rawValue(credentials, "port")));
  out->username = stringValue(rawValue(credentials, "username"));
  out->password = stringValue(rawValue(credentials, "password"));
  out->pair = std::move(*pair);
  out->hostA = std::move(*hostA);
  out->hostB = std::move(*hostB);
  return out;
}

stun::TransactionID newID() {
  stun::TransactionID id{};
  (void)platform::RandomBytes(id);
  return id;
}

// What a test adds to a message.
using Body = std::function<void(stun::Builder&)>;

// One STUN message of the method and class, with what fill adds.
Bytes message(stun::Method method, stun::Class cls, const Body& fill) {
  Bytes buf(stun::kMaxMessageSize);
  stun::Builder b(buf, stun::MessageType{method, cls}, newID());
  if (fill) fill(b);
  auto done = b.Finish();
  return done ? Bytes(done->begin(), done->end()) : Bytes{};
}

// How a request authenticates: USERNAME, REALM, NONCE and a
// MESSAGE-INTEGRITY under the key of `password`.
struct Signature {
  std::string username, realm, nonce, password;
};

Bytes request(stun::Method method, const Body& body, const std::optional<Signature>& sig) {
  return message(method, stun::Class::kRequest, [&](stun::Builder& b) {
    if (body) body(b);
    if (!sig) return;
    b.AddText(stun::kAttrUsername, sig->username);
    b.AddText(stun::kAttrRealm, sig->realm);
    b.AddText(stun::kAttrNonce, sig->nonce);
    b.AddIntegrity(stun::MakeLongTermKey(sig->username, sig->realm, sig->password));
  });
}

void requestUDP(stun::Builder& b) { b.AddRequestedTransport(stun::kProtocolUDP); }
void lifetimeZero(stun::Builder& b) { b.AddUint32(stun::kAttrLifetime, 0); }
Body peerAddress(UDPAddr peer) {
  return [peer](stun::Builder& b) { b.AddXorAddress(stun::kAttrXorPeerAddress, peer); };
}
Body channelTo(uint16_t channel, UDPAddr peer) {
  return [channel, peer](stun::Builder& b) {
    b.AddChannelNumber(channel);
    b.AddXorAddress(stun::kAttrXorPeerAddress, peer);
  };
}

// A Send indication of n bytes for the peer.
Bytes sendIndication(UDPAddr peer, size_t n) {
  return message(stun::Method::kSend, stun::Class::kIndication, [&](stun::Builder& b) {
    b.AddXorAddress(stun::kAttrXorPeerAddress, peer);
    b.Add(stun::kAttrData, Bytes(n, 'h'));
  });
}

Bytes channelData(uint16_t channel, size_t n) {
  Bytes out(stun::kChannelDataHeaderSize + n, 0x42);
  stun::WriteChannelDataHeader(out, channel, static_cast<uint16_t>(n));
  return out;
}

// What a test reads from one answer of the server.
struct Answer {
  int code = kSilent;  // ERROR-CODE, 0 for a success
  stun::TransactionID id{};
  std::string realm, nonce;  // of a 401 or 438
};
std::optional<Answer> readAnswer(std::span<const uint8_t> datagram) {
  auto m = stun::Message::Decode(datagram);
  if (!m) return std::nullopt;
  const auto cls = m->Type().cls;
  if (cls != stun::Class::kSuccessResponse && cls != stun::Class::kErrorResponse) return std::nullopt;
  Answer a;
  a.id = m->ID();
  a.code = 0;
  if (auto ec = stun::Get(*m, stun::kAttrErrorCode, stun::DecodeErrorCode)) a.code = ec->code;
  auto text = [&](uint16_t type) {
    auto v = stun::Require(*m, type);
    return v ? std::string(v->begin(), v->end()) : std::string();
  };
  a.realm = text(stun::kAttrRealm);
  a.nonce = text(stun::kAttrNonce);
  return a;
}

// Sends `datagrams` to the server, then a Binding request, and reads up to
// the Binding's answer (the server answers in order). Returns the first
// answer to the datagrams, or one with kSilent when there was none. Fails
// the wait after 3 s, and when the datagrams drew more than one answer.
platform::Result<Answer> firstAnswer(platform::PacketConn& conn, const UDPAddr& server,
                                     const std::vector<Bytes>& datagrams) {
  for (const Bytes& d : datagrams) {
    if (auto st = conn.WriteTo(d, server); !st) return platform::Fail(st.error());
  }
  const stun::TransactionID binding = newID();
  if (auto st = conn.WriteTo(stun::EncodeBindingRequest(binding), server); !st) return platform::Fail(st.error());
  (void)conn.SetReadDeadline(platform::MonoClock::now() + 3s);
  Bytes buf(65536);
  std::optional<Answer> first;
  for (;;) {
    auto got = conn.ReadFrom(buf);
    if (!got) return platform::Fail(got.error());
    if (got->source != server) continue;
    auto a = readAnswer(std::span<const uint8_t>(buf.data(), got->n));
    if (!a) return platform::Fail(platform::Error::New("a datagram that is no answer came back"));
    if (a->id != binding) {
      if (first) return platform::Fail(platform::Error::New("more than one answer"));
      first = a;
      continue;
    }
    (void)conn.SetReadDeadline(std::nullopt);
    if (first) return *first;
    a->code = kSilent;
    return *a;
  }
}

std::unique_ptr<platform::UDPSocket> bindIn(const testing::Netns& ns, std::string_view ip) {
  auto s = testing::BindUDPInNetns(ns, UDPAddr{*IPAddr::Parse(ip), 0}, platform::BindFamily::kIPv4);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Who sends a hostile message.
enum class Sender {
  loopback,     // a stranger on the loopback interface, with the host's credentials
  nonLoopback,  // the same from the host's network address
  hostClient,   // the host's own client, on its allocation's 5-tuple
};

// What a case's message is made from.
struct CaseContext {
  std::string username, password, realm;
  std::string nonce;  // valid for the sender's address
  UDPAddr peer;       // the selected peer
  UDPAddr otherPort;  // the peer's IP, another port, where a watcher listens

  Signature sig() const { return {username, realm, nonce, password}; }
};

struct Refusal {
  std::string name;
  Sender from;
  std::function<std::vector<Bytes>(const CaseContext&)> make;
  int want;  // the answer's code, 0 for a success, kSilent
};

// The last byte of the message's MESSAGE-INTEGRITY value, flipped.
Bytes withBrokenIntegrity(Bytes m) {
  auto decoded = stun::Message::Decode(m);
  if (decoded && decoded->IntegrityOffset()) m[*decoded->IntegrityOffset() + stun::kAttributeHeaderSize + 19] ^= 1;
  return m;
}

// Ways to sign a request with the host's credentials and get it wrong, and
// the answer each gets.
struct WrongSignature {
  const char* name;
  std::function<void(Signature&)> change;
  int want;
};
const std::vector<WrongSignature>& wrongSignatures() {
  static const std::vector<WrongSignature> all = {
      {"as an unknown user", [](Signature& s) { s.username = "Stranger-0123456789abcdefghijkl"; }, 401},
      {"with a wrong password", [](Signature& s) { s.password = "wrong-password-0123456789abcdefghijkl"; }, 401},
      {"in another realm", [](Signature& s) { s.realm = "another-realm"; }, 401},
      {"with a made-up nonce", [](Signature& s) { s.nonce = std::string(s.nonce.size(), '7'); }, 438},
  };
  return all;
}

std::vector<Refusal> refusals() {
  using C = const CaseContext&;
  using B = std::vector<Bytes>;
  const IPAddr otherIP = *IPAddr::Parse("192.0.2.99");
  std::vector<Refusal> wrong;
  for (const WrongSignature& w : wrongSignatures()) {
    wrong.push_back({std::string("Allocate ") + w.name, Sender::loopback,
                     [change = w.change](C c) {
                       Signature s = c.sig();
                       change(s);
                       return B{request(stun::Method::kAllocate, requestUDP, s)};
                     },
                     w.want});
  }
  std::vector<Refusal> rest = {
      {"Allocate without credentials", Sender::loopback,
       [](C) { return B{request(stun::Method::kAllocate, requestUDP, std::nullopt)}; }, 401},
      {"Allocate with a broken MESSAGE-INTEGRITY", Sender::loopback,
       [](C c) { return B{withBrokenIntegrity(request(stun::Method::kAllocate, requestUDP, c.sig()))}; }, 401},
      // A second allocation, with everything right: the relay grants one.
      {"Allocate with the host's credentials", Sender::loopback,
       [](C c) { return B{request(stun::Method::kAllocate, requestUDP, c.sig())}; }, 508},
      {"Allocate of a TCP relay", Sender::loopback,
       [](C c) {
         return B{request(
             stun::Method::kAllocate, [](stun::Builder& b) { b.AddRequestedTransport(6); }, c.sig())};
       },
       442},
      {"CreatePermission without an allocation", Sender::loopback,
       [](C c) { return B{request(stun::Method::kCreatePermission, peerAddress(c.peer), c.sig())}; }, 437},
      {"ChannelBind without an allocation", Sender::loopback,
       [](C c) { return B{request(stun::Method::kChannelBind, channelTo(0x4000, c.peer), c.sig())}; }, 437},
      {"Refresh to 0 without an allocation", Sender::loopback,
       [](C c) { return B{request(stun::Method::kRefresh, lifetimeZero, c.sig())}; }, 437},
      {"an Allocate cut short", Sender::loopback,
       [](C c) {
         Bytes m = request(stun::Method::kAllocate, requestUDP, c.sig());
         m.resize(m.size() / 2);
         return B{m};
       },
       kSilent},
      {"a STUN header announcing 65532 bytes", Sender::loopback,
       [](C) {
         Bytes m = message(stun::Method::kAllocate, stun::Class::kRequest, nullptr);
         stun::WriteU16(m, 2, 0xFFFC);
         return B{m};
       },
       kSilent},
      {"a 60000-byte Allocate without credentials", Sender::loopback,
       [](C) {
         return B{request(
             stun::Method::kAllocate,
             [](stun::Builder& b) {
               requestUDP(b);
               b.Add(stun::kAttrSoftware, Bytes(60000, 'x'));
             },
             std::nullopt)};
       },
       401},
      {"65507 bytes of junk", Sender::loopback, [](C) { return B{lab::randomBytes(65507)}; }, kSilent},
      {"an empty datagram", Sender::loopback, [](C) { return B{Bytes{}}; }, kSilent},
      {"ChannelData without an allocation", Sender::loopback, [](C) { return B{channelData(0x4000, 100)}; }, kSilent},
      {"a Send indication without an allocation", Sender::loopback, [](C c) { return B{sendIndication(c.peer, 100)}; },
       kSilent},
      {"Allocate with the host's credentials from a non-loopback address", Sender::nonLoopback,
       [](C c) { return B{request(stun::Method::kAllocate, requestUDP, c.sig())}; }, 401},
      {"a second Allocate on the host client's 5-tuple", Sender::hostClient,
       [](C c) { return B{request(stun::Method::kAllocate, requestUDP, c.sig())}; }, 437},
      {"a permission for another peer", Sender::hostClient,
       [otherIP](C c) {
         return B{request(stun::Method::kCreatePermission, peerAddress({otherIP, 5000}), c.sig())};
       },
       403},
      {"a channel to another peer", Sender::hostClient,
       [otherIP](C c) {
         return B{request(stun::Method::kChannelBind, channelTo(0x4001, {otherIP, 5000}), c.sig())};
       },
       403},
      {"a Refresh with a broken MESSAGE-INTEGRITY", Sender::hostClient,
       [](C c) { return B{withBrokenIntegrity(request(stun::Method::kRefresh, lifetimeZero, c.sig()))}; }, 401},
      // Permissions go by IP, so this binds; the relay socket still sends
      // nothing to a port that was not selected.
      {"a channel to another port of the peer's IP", Sender::hostClient,
       [](C c) { return B{request(stun::Method::kChannelBind, channelTo(0x4002, c.otherPort), c.sig())}; }, 0},
      {"ChannelData on the channel to the other port", Sender::hostClient,
       [](C) { return B{channelData(0x4002, 100)}; }, kSilent},
      {"ChannelData on a channel nobody bound", Sender::hostClient, [](C) { return B{channelData(0x4abc, 100)}; },
       kSilent},
      {"a Send indication to another port of the peer's IP", Sender::hostClient,
       [](C c) { return B{sendIndication(c.otherPort, 100)}; }, kSilent},
  };
  wrong.insert(wrong.end(), rest.begin(), rest.end());
  return wrong;
}

TEST(FaultRelayClientTest, EveryHostileRequestIsRefusedAndTheHostsAllocationStays) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto relays = connectedRelays();
  ASSERT_TRUE(relays);
  RelayLab& r = *relays;
  // Whatever reaches another port of the peer's IP is seen here.
  std::atomic<int> leaked{0};
  auto watcher = lab::WatchedSocket::Bind(r.pair.net->B(), UDPAddr{*IPAddr::Parse(lab::TwoHostLab::kAddressB), 0},
                                          [&](std::span<const uint8_t>, const UDPAddr&) { ++leaked; });
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Message();

  const auto cases = refusals();
  int asExpected = 0;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::UDPSocket> own;
    platform::PacketConn* conn = &r.hostA.client->Conn();
    CaseContext ctx{r.username,   r.password,        r.hostA.client->Realm(), r.hostA.client->Nonce(),
                    r.hostA.peer, (*watcher)->addr()};
    if (c.from != Sender::hostClient) {
      // A stranger of its own, with a nonce of its own from a challenge.
      own = bindIn(r.pair.net->A(), c.from == Sender::loopback ? "127.0.0.1" : lab::TwoHostLab::kAddressA);
      ASSERT_TRUE(own);
      conn = own.get();
      auto challenge = firstAnswer(*conn, r.server, {request(stun::Method::kAllocate, requestUDP, std::nullopt)});
      ASSERT_TRUE(challenge.has_value()) << challenge.error().Message();
      ASSERT_EQ(challenge->code, 401);
      ctx.realm = challenge->realm;
      ctx.nonce = challenge->nonce;
    }
    auto got = firstAnswer(*conn, r.server, c.make(ctx));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->code, c.want);
    if (got->code == c.want) ++asExpected;
  }

  // The host's allocation relays as before, and nothing else reached
  // either side.
  const int messages = 50;
  const lab::EchoTally echo = lab::echoLoad(r.hostA, r.hostB, "after the refusals", messages);
  EXPECT_EQ(echo.echoed, messages);
  EXPECT_EQ(echo.foreign, 0);
  (*watcher)->stop();
  EXPECT_EQ(leaked.load(), 0) << "the relay sent to a port of the peer's IP that was not selected";

  lab::recordFault(std::to_string(cases.size()) +
                       " hostile messages to a connected session's loopback TURN server, one by one: "
                       "no, unknown, wrong and non-loopback credentials, another realm, broken integrity, a "
                       "made-up nonce, a second allocation, a TCP relay, requests without an allocation, cut "
                       "and oversized messages, junk, empty datagrams, ChannelData and Send indications "
                       "without an allocation, and on the host's own 5-tuple a second Allocate, permissions "
                       "and channels for other peers and ports, ChannelData on unbound channels",
                   std::to_string(asExpected) + "/" + std::to_string(cases.size()) +
                       " got their expected refusal (401, 403, 437, 438, 442, 508) or were dropped without "
                       "an answer; the host client's allocation then echoed " +
                       std::to_string(echo.echoed) + "/" + std::to_string(messages) + " with " +
                       std::to_string(echo.foreign) + " foreign datagrams; " + std::to_string(leaked.load()) +
                       " datagrams reached an unselected port of the peer");
  lab::expectCleanExit(r.pair.a->finish(20s));
  lab::expectCleanExit(r.pair.b->finish(20s));
}

// A hostile client's socket with a reader that tallies the server's answers
// and learns the nonce the server issues to it. The server may grant one
// thing only: Binding requests.
class HostileClient {
 public:
  static std::unique_ptr<HostileClient> Bind(const testing::Netns& ns, std::string_view ip, UDPAddr server) {
    std::unique_ptr<HostileClient> h(new HostileClient());
    auto socket = lab::WatchedSocket::Bind(
        ns, UDPAddr{*IPAddr::Parse(ip), 0},
        [self = h.get()](std::span<const uint8_t> d, const UDPAddr& from) { self->judge(d, from); });
    EXPECT_TRUE(socket.has_value()) << socket.error().Message();
    if (!socket) return nullptr;
    h->socket_ = std::move(*socket);
    h->server_ = server;
    return h;
  }

  lab::FloodSender Sender() const { return {socket_.get(), server_}; }
  void stop() { socket_->stop(); }
  // The nonce the server issued to this socket, empty before the first
  // challenge.
  std::string nonce() const {
    std::lock_guard lock(mu_);
    return nonce_;
  }
  // After stop():
  const std::map<int, long>& answers() const { return answers_; }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  HostileClient() = default;

  void judge(std::span<const uint8_t> datagram, const UDPAddr& from) {
    auto a = readAnswer(datagram);
    if (!a || from != server_) {
      faults_.push_back(std::to_string(datagram.size()) + " bytes that are no answer, from " + from.String());
      return;
    }
    ++answers_[a->code];
    if (!a->nonce.empty()) {
      std::lock_guard lock(mu_);
      nonce_ = a->nonce;
    }
    auto m = stun::Message::Decode(datagram);
    if (a->code == 0 && m->Type().method != stun::Method::kBinding) faults_.push_back("a request was granted");
  }

  UDPAddr server_;
  mutable std::mutex mu_;  // guards nonce_
  std::string nonce_;
  // Written by the reader thread only; read after stop().
  std::map<int, long> answers_;
  std::vector<std::string> faults_;
  std::unique_ptr<lab::WatchedSocket> socket_;  // last: its reader stops first
};

// The flood of hostile messages; those with the host's credentials carry
// the nonce the sender last learnt, and until it has one they ask for it.
std::vector<lab::FloodKind> hostileFloodKinds(const std::vector<HostileClient*>& from, const std::string& username,
                                              const std::string& password, const std::string& realm, UDPAddr peer) {
  using R = const lab::FloodRound&;
  using B = std::vector<Bytes>;
  auto signedBy = [=](R r) -> std::optional<Signature> {
    const std::string nonce = from[r.sender]->nonce();
    if (nonce.empty()) return std::nullopt;
    return Signature{username, realm, nonce, password};
  };
  // A request with the host's credentials and the sender's nonce.
  auto credentialed = [=](stun::Method method, Body body) {
    return [=](R r) {
      const auto sig = signedBy(r);
      return B{sig ? request(method, body, sig) : request(stun::Method::kAllocate, requestUDP, std::nullopt)};
    };
  };
  std::vector<lab::FloodKind> kinds;
  for (const WrongSignature& w : wrongSignatures()) {
    kinds.push_back({std::string("Allocate ") + w.name, 1, [=, change = w.change](R r) {
                       Signature s = signedBy(r).value_or(Signature{username, realm, std::string(40, '0'), password});
                       change(s);
                       return B{request(stun::Method::kAllocate, requestUDP, s)};
                     }});
  }
  std::vector<lab::FloodKind> rest = {
      {"Allocate without credentials", 1,
       [](R) { return B{request(stun::Method::kAllocate, requestUDP, std::nullopt)}; }},
      {"Binding request", 1, [](R) { return B{message(stun::Method::kBinding, stun::Class::kRequest, nullptr)}; }},
      {"Allocate with a broken MESSAGE-INTEGRITY", 1,
       [=](R r) {
         const auto sig = signedBy(r);
         return B{withBrokenIntegrity(request(stun::Method::kAllocate, requestUDP, sig))};
       }},
      {"second Allocate with the host's credentials", 1, credentialed(stun::Method::kAllocate, requestUDP)},
      {"CreatePermission without an allocation", 1, credentialed(stun::Method::kCreatePermission, peerAddress(peer))},
      {"ChannelBind without an allocation", 1, credentialed(stun::Method::kChannelBind, channelTo(0x4000, peer))},
      {"Refresh to 0 without an allocation", 1, credentialed(stun::Method::kRefresh, lifetimeZero)},
      {"Allocate cut short", 1,
       [=](R r) {
         Bytes m = request(stun::Method::kAllocate, requestUDP, signedBy(r));
         m.resize(m.size() / 2);
         return B{m};
       }},
      {"ChannelData without an allocation", 1,
       [](R r) { return B{channelData(static_cast<uint16_t>(0x4000 + r.round % 0x1000), 200)}; }},
      {"Send indication without an allocation", 1, [=](R) { return B{sendIndication(peer, 200)}; }},
      {"junk of 1-1400 bytes", 1,
       [](R r) { return B{lab::randomBytes(std::uniform_int_distribution<size_t>(1, 1400)(r.rng))}; }},
      {"empty datagram", 1, [](R) { return B{Bytes{}}; }},
      {"60000-byte Allocate", 19,
       [](R) {
         return B{request(
             stun::Method::kAllocate,
             [](stun::Builder& b) {
               requestUDP(b);
               b.Add(stun::kAttrSoftware, Bytes(60000, 'x'));
             },
             std::nullopt)};
       }},
      {"65507 bytes of junk", 49, [](R) { return B{lab::randomBytes(65507)}; }},
  };
  kinds.insert(kinds.end(), rest.begin(), rest.end());
  return kinds;
}

TEST(FaultRelayClientTest, HostClientRelaysThroughAFloodOfHostileClients) {
  if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;
  auto relays = connectedRelays();
  ASSERT_TRUE(relays);
  RelayLab& r = *relays;
  // Four hostile clients on loopback and one on the host's network address,
  // all holding the host's credentials.
  std::vector<std::unique_ptr<HostileClient>> hostiles;
  std::vector<HostileClient*> from;
  std::vector<lab::FloodSender> senders;
  for (const char* ip : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", lab::TwoHostLab::kAddressA}) {
    hostiles.push_back(HostileClient::Bind(r.pair.net->A(), ip, r.server));
    ASSERT_TRUE(hostiles.back());
    from.push_back(hostiles.back().get());
    senders.push_back(hostiles.back()->Sender());
  }

  EngineHost& a = *r.pair.a;
  const lab::Holdings before = lab::holdingsOf(a.process());
  lab::Flood f(senders, hostileFloodKinds(from, r.username, r.password, r.hostA.client->Realm(), r.hostA.peer),
               8'000 / lab::kLoadScale, std::chrono::microseconds(500 * lab::kLoadScale));
  // The host's client echoes through both relays for as long as the flood
  // lasts, and at most 10 s (a sanitizer build floods slowly).
  int messages = 0;
  lab::EchoTally echo;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!f.finished() && std::chrono::steady_clock::now() < until) {
    const lab::EchoTally batch = lab::echoLoad(r.hostA, r.hostB, "under the hostile flood", 50);
    messages += 50;
    echo.echoed += batch.echoed;
    echo.resent += batch.resent;
    echo.foreign += batch.foreign;
  }
  f.stop();
  for (auto& h : hostiles) h->stop();
  const lab::Holdings after = lab::holdingsOf(a.process());

  EXPECT_EQ(echo.echoed, messages);
  EXPECT_EQ(echo.foreign, 0) << "a hostile datagram reached a relay client";
  std::map<int, long> answers;
  for (const auto& h : hostiles) {
    EXPECT_EQ(h->faults(), std::vector<std::string>{});
    for (const auto& [code, n] : h->answers()) answers[code] += n;
  }
  // The server kept answering the strangers too, and never with more than
  // a refusal.
  EXPECT_GT(answers[401], 0);
  EXPECT_GT(answers[508], 0) << "no second allocation was asked with a valid nonce";
  const long rssBound = lab::kSanitized ? 64 * 1024 : 8 * 1024;
  ASSERT_GT(before.rssKiB, 0);
  ASSERT_GT(after.rssKiB, 0);
  EXPECT_LT(after.rssKiB - before.rssKiB, rssBound) << "resident memory grew under the flood";
  EXPECT_LE(after.files - before.files, 4) << "open descriptors grew under the flood";

  const std::string sent =
      "at a connected session's loopback TURN server, from 4 loopback clients and 1 on the "
      "host's address, all with the host's credentials: " +
      f.describe();
  std::ostringstream held;
  held << "the host client echoed " << echo.echoed << "/" << messages << " through both relays during the flood ("
       << echo.resent << " resent, " << echo.foreign << " foreign); answers to the hostile clients:";
  for (const auto& [code, n] : answers)
    held << " " << (code == 0 ? std::string("Binding success") : std::to_string(code)) << " x" << n << ";";
  held << " no request but Binding granted; before " << before.text() << ", after " << after.text();
  lab::recordFault(sent, held.str());
  std::cout << "sent: " << sent << "\nheld: " << held.str() << "\n";
  lab::expectCleanExit(r.pair.a->finish(20s));
  lab::expectCleanExit(r.pair.b->finish(20s));
}

}  // namespace
}  // namespace orbelune::cmd
