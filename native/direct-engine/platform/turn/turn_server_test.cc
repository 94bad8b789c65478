/*
 * Drives a TURN server over its socket with a test client and compares the answers' codes and
 * attributes. Each test but the first starts the fixture's server, with a callback that edits the
 * configuration where it needs one; the first checks only that creation fails on bad input. A
 * request is made of a fill function that adds attributes and options that change how the client
 * signs it. The client keeps the realm and nonce of the last challenge, so the order of calls
 * matters. Tables of refusals run on one client, and the server state left by earlier steps is
 * part of what later ones check.
 */
#include "platform/turn/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>

#include "platform/stun/attributes.h"
#include "testing/turn_test_fixture.h"

namespace orbelune::platform::turn {
namespace {

using testing::TurnClient;
using Opt = TurnClient::CallOptions;
using testing::TurnResponse;

// The key follows from user, realm and password together, so it verifies a response only while
// these literals agree with the fixture's credentials. It signs the hand-built request and checks
// the server's own MESSAGE-INTEGRITY.
stun::LongTermKey aliceKey() { return stun::MakeLongTermKey("alice", "orbelune-test", "correct-horse-battery"); }

// The least an Allocate needs: without this attribute the answer is 400. Fills that test something
// else call it first, so that their own attribute decides the result.
void requestUDP(stun::Builder& b) { b.AddRequestedTransport(stun::kProtocolUDP); }

TEST_F(TurnServerTest, CreationChecksTheConfigurationAndTheGenerator) {
  // Both overrides return one fixed error, so the test can tell the generator's own failure from
  // ErrInvalidConfig. A static function holds it because a local class can't have static data
  // members.
  struct BrokenGenerator final : RelayAddressGenerator {
    Result<RelayAllocation> AllocatePacketConn(std::string_view, uint16_t) override { return Fail(err()); }
    Status Validate() override { return Fail(err()); }
    static const Error& err() {
      static const Error& e = Error::Fixed("test: generator not ready");
      return e;
    }
  };
  // Each edit spoils one field of a working configuration, so the failure can only come from that
  // field.
  const std::function<void(ServerConfig&)> broken[] = {
      [](ServerConfig& c) { c.listener.conn = nullptr; },
      [](ServerConfig& c) { c.listener.relayAddressGenerator = nullptr; },
      [](ServerConfig& c) { c.realm.clear(); },
      [](ServerConfig& c) { c.authHandler = nullptr; },
      [](ServerConfig& c) { c.permissionLifetime = -1s; },
  };
  for (const auto& edit : broken) {
    // A fresh copy each round: the previous one was moved into New, and its edit must not carry
    // over.
    ServerConfig c = config();
    edit(c);
    auto s = Server::New(std::move(c));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), ErrInvalidConfig());
  }
  ServerConfig c = config();
  // The rest of the configuration is intact, so creation gets as far as Validate(), whose error
  // must come back unchanged.
  c.listener.relayAddressGenerator = std::make_shared<BrokenGenerator>();
  auto s = Server::New(std::move(c));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), BrokenGenerator::err());
  EXPECT_FALSE(isClosed(*listener_)) << "a failed creation leaves the listener to its owner";
}

TEST_F(TurnServerTest, LongTermCredentialMechanism) {
  start();
  TurnClient c = newClient();

  // Binding needs no credentials.
  auto binding = c.Call(stun::Method::kBinding, nullptr, Opt().withoutAuth());
  ASSERT_TRUE(binding.has_value());
  ASSERT_TRUE(binding->isSuccess());
  EXPECT_EQ(stun::GetXorAddress(binding->Message(), stun::kAttrXorMappedAddress).value(), c.Conn().LocalAddr());

  // Without MESSAGE-INTEGRITY: 401 with REALM and NONCE, itself unauthenticated.
  auto challenge = c.Call(stun::Method::kAllocate, requestUDP, Opt().withoutAuth());
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->code, 401);
  EXPECT_EQ(c.Realm(), kRealm);
  EXPECT_FALSE(c.Nonce().empty());
  EXPECT_FALSE(challenge->Message().IntegrityOffset().has_value());

  // A code is the expected STUN error. The options decide who signs: the client itself, or with
  // withoutAuth() the fill function.
  struct Refused {
    const char* name;
    TurnClient::Fill fill;
    TurnClient::CallOptions options;
    int code;
  };
  const Refused refused[] = {
      {"wrong key", requestUDP, Opt().withKey(stun::MakeLongTermKey("alice", "orbelune-test", "wrong")), 401},
      {"no NONCE",
       [](stun::Builder& b) {
         // MESSAGE-INTEGRITY is present but the nonce is missing, which makes the request
         // malformed (400); a request with no integrity at all got 401 above.
         requestUDP(b);
         b.AddText(stun::kAttrUsername, "alice");
         b.AddText(stun::kAttrRealm, "orbelune-test");
         // Added last, since MESSAGE-INTEGRITY covers only what precedes it in the message.
         b.AddIntegrity(aliceKey());
       },
       Opt().withoutAuth(),
       400},
      {"another realm",
       [](stun::Builder& b) {
         requestUDP(b);
         b.AddText(stun::kAttrUsername, "alice");
         b.AddText(stun::kAttrRealm, "elsewhere");
         // This nonce was not issued by the server either, yet the expected code is 401 and not
         // 438: wrong credentials are reported ahead of a bad nonce.
         b.AddText(stun::kAttrNonce, "whatever");
         b.AddIntegrity(stun::MakeLongTermKey("alice", "elsewhere", "correct-horse-battery"));
       },
       Opt().withoutAuth(),
       401},
  };
  for (const Refused& r : refused) {
    auto resp = c.Call(stun::Method::kAllocate, r.fill, r.options);
    ASSERT_TRUE(resp.has_value()) << r.name;
    EXPECT_EQ(resp->code, r.code) << r.name;
    EXPECT_FALSE(resp->Message().IntegrityOffset().has_value()) << r.name;
  }
  // The password is alice's but the user is not known, and the answer is the same 401 as for a
  // wrong key.
  TurnClient mallory = newClient("mallory", "correct-horse-battery");
  ASSERT_TRUE(mallory.Challenge());
  auto unknownUser = mallory.Call(stun::Method::kAllocate, requestUDP);
  ASSERT_TRUE(unknownUser.has_value());
  EXPECT_EQ(unknownUser->code, 401);

  // With the right key: the relayed address is the generator's, the
  // response is authenticated, and a FINGERPRINT is answered with one.
  auto ok = c.Call(stun::Method::kAllocate, requestUDP, Opt().withFingerprint());
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->isSuccess()) << ok->code;
  const stun::Message m = ok->Message();
  EXPECT_TRUE(stun::CheckIntegrity(m, aliceKey()));
  EXPECT_TRUE(m.FingerprintOffset().has_value());
  // Exactly one relay socket also shows that none of the refused requests above opened one.
  ASSERT_EQ(generator_->Conns().size(), 1u);
  EXPECT_EQ(stun::GetXorAddress(m, stun::kAttrXorRelayedAddress).value(), generator_->Conns()[0]->LocalAddr());
  EXPECT_EQ(stun::GetXorAddress(m, stun::kAttrXorMappedAddress).value(), c.Conn().LocalAddr());
  // The request carried no LIFETIME, so 600 seconds is what the server grants by default.
  EXPECT_EQ(stun::Get(m, stun::kAttrLifetime, stun::DecodeLifetime).value(), 600u);

  auto refresh = c.Refresh(600);
  ASSERT_TRUE(refresh.has_value());
  EXPECT_TRUE(refresh->isSuccess());
  EXPECT_TRUE(stun::CheckIntegrity(refresh->Message(), aliceKey()));
  // This request had no FINGERPRINT, so the response has none.
  EXPECT_FALSE(refresh->Message().FingerprintOffset().has_value());
}

TEST_F(TurnServerTest, StaleAndForeignNoncesGet438WithAFreshOne) {
  // Short enough for a nonce to expire while the test waits.
  start([](ServerConfig& c) { c.nonceLifetime = 1s; });
  TurnClient c = newClient();
  // Supplies the realm for signing, so that only the nonce is wrong once it is replaced.
  ASSERT_TRUE(c.Challenge());

  // A nonce the server never issued.
  c.SetNonce(std::string(40, '0'));
  auto forged = c.Call(stun::Method::kAllocate, requestUDP);
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->code, 438);
  EXPECT_FALSE(forged->Message().IntegrityOffset().has_value());
  EXPECT_NE(c.Nonce(), std::string(40, '0')) << "the 438 carries a new NONCE";
  ASSERT_TRUE(c.Allocate().has_value());

  // An issued nonce once its lifetime is over.
  int code = 0;
  // Refreshes succeed with code 0 until the nonce expires. A call without a response counts as -1
  // and ends the loop too, so the check below fails at once.
  ASSERT_TRUE(eventually([&] {
    auto r = c.Refresh(600);
    code = r ? r->code : -1;
    return code != 0;
  }));
  EXPECT_EQ(code, 438);
  // The client has taken the new nonce from the 438, so the same call now passes, and the refusal
  // did not cost it the allocation.
  auto retried = c.Refresh(600);
  ASSERT_TRUE(retried.has_value());
  EXPECT_TRUE(retried->isSuccess()) << retried->code;
}

TEST_F(TurnServerTest, AllocateRefusals) {
  start();
  TurnClient c = newClient();
  ASSERT_TRUE(c.Challenge());

  struct Case {
    const char* name;
    TurnClient::Fill fill;
    int code;
    // Expected content of UNKNOWN-ATTRIBUTES; when empty, the attribute is not checked.
    std::vector<uint16_t> unknown = {};
  };
  // None of these may succeed: an allocation left by one case would turn the following answers
  // into 437.
  const Case cases[] = {
      {"TCP", [](stun::Builder& b) { b.AddRequestedTransport(6); }, 442},
      {"no REQUESTED-TRANSPORT", nullptr, 400},
      {"IPv6, which the generator cannot serve",
       [](stun::Builder& b) {
         requestUDP(b);
         b.AddAddressFamily(stun::kAttrRequestedAddressFamily, stun::kFamilyIPv6);
       },
       440},
      {"family 3",
       [](stun::Builder& b) {
         requestUDP(b);
         // Neither IPv4 (1) nor IPv6 (2); it gets the same 440 as a family that exists but can't
         // be served.
         b.AddAddressFamily(stun::kAttrRequestedAddressFamily, 3);
       },
       440},
      {"unknown comprehension-required attribute",
       [](stun::Builder& b) {
         requestUDP(b);
         // Types below 0x8000 must be understood by the receiver, so 0x0077 is refused, while
         // 0x8077 further down is skipped.
         b.AddText(0x0077, "?");
       },
       420,
       {0x0077}},
      {"DONT-FRAGMENT",
       [](stun::Builder& b) {
         requestUDP(b);
         b.Add(stun::kAttrDontFragment, {});
       },
       420,
       {stun::kAttrDontFragment}},
      {"EVEN-PORT reserving the next port",
       [](stun::Builder& b) {
         requestUDP(b);
         // The top bit asks for the next port to be reserved. With that bit clear, the same
         // attribute succeeds below.
         b.Add(stun::kAttrEvenPort, std::vector<uint8_t>{0x80});
       },
       508},
      {"EVEN-PORT of 2 bytes",
       [](stun::Builder& b) {
         requestUDP(b);
         b.Add(stun::kAttrEvenPort, std::vector<uint8_t>{0, 0});
       },
       400},
      {"RESERVATION-TOKEN",
       [](stun::Builder& b) {
         requestUDP(b);
         // Eight bytes is the right length, so the 508 is about the token and not its format.
         b.Add(stun::kAttrReservationToken, std::vector<uint8_t>(8, 1));
       },
       508},
      {"RESERVATION-TOKEN with EVEN-PORT",
       [](stun::Builder& b) {
         requestUDP(b);
         // Both attributes are well formed; together they give 400, although the token alone gives
         // 508, so the conflict is found first.
         b.Add(stun::kAttrEvenPort, std::vector<uint8_t>{0});
         b.Add(stun::kAttrReservationToken, std::vector<uint8_t>(8, 1));
       },
       400},
      {"LIFETIME of 2 bytes",
       [](stun::Builder& b) {
         requestUDP(b);
         // LIFETIME is a 32-bit value, so two bytes can't be decoded.
         b.Add(stun::kAttrLifetime, std::vector<uint8_t>{0, 1});
       },
       400},
  };
  for (const Case& k : cases) {
    auto r = c.Call(stun::Method::kAllocate, k.fill);
    ASSERT_TRUE(r.has_value()) << k.name;
    EXPECT_EQ(r->code, k.code) << k.name;
    // Unlike the 401 and 438 answers, these errors are signed, because the user was already
    // authenticated.
    EXPECT_TRUE(stun::CheckIntegrity(r->Message(), aliceKey())) << k.name;
    if (!k.unknown.empty()) {
      EXPECT_EQ(stun::Get(r->Message(), stun::kAttrUnknownAttributes, stun::DecodeUnknownAttributes).value(),
                k.unknown)
          << k.name;
    }
  }
  EXPECT_TRUE(generator_->Conns().empty()) << "no refusal asked the generator";

  // EVEN-PORT without a reservation: the generator's even-port allocation.
  TurnClient even = newClient();
  auto relayed = even.Allocate([](stun::Builder& b) { b.Add(stun::kAttrEvenPort, std::vector<uint8_t>{0}); });
  ASSERT_TRUE(relayed.has_value()) << relayed.error().Message();
  EXPECT_EQ(relayed->port % 2, 0);
  ASSERT_EQ(generator_->Conns().size(), 1u);
  // A generator without even ports refuses with 508 (see relay_generator.h).
  struct PlainGenerator final : RelayAddressGenerator {
    // Returns a different error on purpose: the comparison below would fail if the inherited
    // even-port method fell back to this one.
    Result<RelayAllocation> AllocatePacketConn(std::string_view, uint16_t) override { return Fail("unused"); }
    Status Validate() override { return Ok(); }
  };
  EXPECT_EQ(PlainGenerator().AllocateEvenPacketConn("udp4").error(), ErrEvenPortUnavailable());

  // An unknown comprehension-optional attribute is ignored.
  const auto id = stun::NewTransactionID().value();
  auto first = c.Call(stun::Method::kAllocate,
                      [](stun::Builder& b) {
                        requestUDP(b);
                        b.AddText(0x8077, "ignored");
                      },
                      Opt().withID(id));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->isSuccess()) << first->code;
  // The same request again (a retransmission) gets the same answer; a new
  // one on the same 5-tuple gets 437.
  auto again = c.Call(stun::Method::kAllocate, requestUDP, Opt().withID(id));
  // This request lacks the 0x8077 attribute of the first, so a retransmission is recognised by its
  // transaction ID and not by identical bytes.
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->isSuccess()) << again->code;
  EXPECT_EQ(stun::GetXorAddress(again->Message(), stun::kAttrXorRelayedAddress).value(),
            stun::GetXorAddress(first->Message(), stun::kAttrXorRelayedAddress).value());
  auto second = c.Call(stun::Method::kAllocate, requestUDP);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->code, 437);
  // One socket for the even-port client and one for this client; neither the retransmission nor
  // the 437 opened another.
  EXPECT_EQ(generator_->Conns().size(), 2u);
}

TEST_F(TurnServerTest, PermissionsAndChannelsFollowPolicyAndRules) {
  start([](ServerConfig& c) {
    // Copied before the handler is replaced, so the new one can pass other users on to the old one
    // without calling itself.
    auto alice = c.authHandler;
    c.authHandler = [alice](std::string_view user, std::string_view realm,
                            const UDPAddr& from) -> std::optional<AuthGrant> {
      if (user == "bob") return AuthGrant{"bob", stun::MakeLongTermKey(user, realm, "bobs-password")};
      return alice(user, realm, from);
    };
  });
  TurnClient c = newClient();
  // peerA and peerB share an IP address and differ only in port, which is enough to make them
  // different peers for a channel.
  const UDPAddr peerA = UDPAddr::Parse("127.0.0.1:9").value();
  const UDPAddr peerB = UDPAddr::Parse("127.0.0.1:10").value();
  const UDPAddr refusedPeer = UDPAddr::Parse("192.0.2.1:9").value();

  // Done first so that the next answer is about the missing allocation and not a 401.
  ASSERT_TRUE(c.Challenge());
  auto early = c.CreatePermission(peerA);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->code, 437) << "no allocation yet";
  ASSERT_TRUE(c.Allocate().has_value());

  struct Case {
    const char* name;
    stun::Method method;
    TurnClient::Fill fill;
    int code;
  };
  // Captures the peer by value, since the returned function runs after this call has ended.
  auto permit = [](UDPAddr peer) {
    return [peer](stun::Builder& b) { b.AddXorAddress(stun::kAttrXorPeerAddress, peer); };
  };
  // Channel numbers run from 0x4000 to 0x4fff here, so the table tries 0x3fff and 0x5000, the
  // values just outside.
  auto bind = [](uint16_t channel, UDPAddr peer) {
    return [channel, peer](stun::Builder& b) {
      b.AddChannelNumber(channel);
      b.AddXorAddress(stun::kAttrXorPeerAddress, peer);
    };
  };
  // The order matters. 0x4000 is first refused for refusedPeer and must stay free, as it is then
  // bound to peerA. That binding makes 0x4000 with peerB and 0x4001 with peerA fail; the second
  // failure must leave 0x4001 free for peerB. Code 0 means success.
  const Case cases[] = {
      {"permission refused by policy", stun::Method::kCreatePermission, permit(refusedPeer), 403},
      {"one refused peer refuses all",
       stun::Method::kCreatePermission,
       [&](stun::Builder& b) {
         // peerA alone would be permitted, but one refused peer in the request decides the answer
         // for both.
         permit(peerA)(b);
         permit(refusedPeer)(b);
       },
       403},
      {"permission for another family", stun::Method::kCreatePermission,
       permit(UDPAddr::Parse("[::1]:9").value()), 443},
      {"permission without a peer", stun::Method::kCreatePermission, nullptr, 400},
      {"channel refused by policy", stun::Method::kChannelBind, bind(0x4000, refusedPeer), 403},
      {"channel 0x3fff", stun::Method::kChannelBind, bind(0x3fff, peerA), 400},
      {"channel 0x5000", stun::Method::kChannelBind, bind(0x5000, peerA), 400},
      {"channel without a number", stun::Method::kChannelBind, permit(peerA), 400},
      {"channel bound", stun::Method::kChannelBind, bind(0x4000, peerA), 0},
      {"channel refreshed", stun::Method::kChannelBind, bind(0x4000, peerA), 0},
      {"number taken by another peer", stun::Method::kChannelBind, bind(0x4000, peerB), 400},
      {"peer taken by another number", stun::Method::kChannelBind, bind(0x4001, peerA), 400},
      {"second binding", stun::Method::kChannelBind, bind(0x4001, peerB), 0},
      {"permissions for two peers", stun::Method::kCreatePermission,
       [&](stun::Builder& b) {
         permit(peerA)(b);
         permit(peerB)(b);
       },
       0},
      {"family that is not the allocation's in a Refresh", stun::Method::kRefresh,
       [](stun::Builder& b) { b.AddAddressFamily(stun::kAttrRequestedAddressFamily, stun::kFamilyIPv6); }, 443},
  };
  for (const Case& k : cases) {
    auto r = c.Call(k.method, k.fill);
    ASSERT_TRUE(r.has_value()) << k.name;
    EXPECT_EQ(r->code, k.code) << k.name;
  }

  // Another user on the same 5-tuple does not own the allocation.
  auto shared = std::shared_ptr<PacketConn>(&c.Conn(), [](PacketConn*) {});
  // Sends from the first client's socket, which gives the same 5-tuple. The shared pointer has an
  // empty deleter because that client still owns the connection and must outlive this one.
  TurnClient bob(shared, listener_->LocalAddr(), "bob", "bobs-password");
  ASSERT_TRUE(bob.Challenge());
  auto foreign = bob.CreatePermission(peerA);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->code, 441);
  // The refusal is signed with the key of the user who asked, not that of the allocation's owner.
  EXPECT_TRUE(stun::CheckIntegrity(foreign->Message(), stun::MakeLongTermKey("bob", kRealm, "bobs-password")));
}

}  // namespace
}  // namespace orbelune::platform::turn
