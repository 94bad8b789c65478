// Drives the TURN server as the loopback adapter configures it: the
// adapter's authentication (loopback sources only, one user) and permission
// policy (the selected peer only), its relay generator (one allocation,
// ever, on the direct socket confined to the selected peer, behind the
// shared wrapper), the probe answerer that reads the direct socket until the
// allocation, and its lifetimes. Everything runs on an
// in-memory network, the direct socket included; whatever the server
// answers is read back.
//
// Input: records of [kind][length, 2 bytes big-endian][bytes]. Kind % 4
// picks the sender: 0 and 1 are two loopback clients, 2 a client on another
// address, 3 a datagram to the direct socket from, by kind / 4 % 3, the
// selected peer, another port of the peer's IP that the engine knows as one
// of the peer's flows, or a stranger. Bit 7 queues the datagram for one
// batch with the next ones. Signed client messages are signed again with
// the adapter's credential and the server's latest nonce (turn_harness.h).
// The engine's hooks are stand-ins: a 68-byte datagram that starts with
// "PRQ1" is a probe request, answered with "PRA1" and the rest of it.
//
// Checks what the adapter promises whatever the clients send: the client
// that is not on loopback never gets a success response (but to Binding) or
// relayed data; nothing but the selected peer ever receives a datagram from
// the direct socket, probe answers aside; a second allocation is never
// granted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "adapter/loopback_adapter.h"
#include "adapter/peer_hooks.h"
#include "adapter/policy.h"
#include "adapter/relay_generator.h"
#include "adapter/shared_packet_conn.h"
#include "fuzz/turn_harness.h"
#include "platform/clock.h"
#include "platform/stun/attributes.h"
#include "platform/stun/integrity.h"
#include "platform/stun/message.h"
#include "platform/turn/server.h"
#include "testing/memory_packet_conn.h"

using namespace orbelune;
using namespace orbelune::platform;
using fuzzing::addr;
using fuzzing::Client;
using fuzzing::idle;
using fuzzing::require;
using testing::MemoryNetwork;
using testing::MemoryPacketConn;

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "password";
constexpr std::chrono::seconds kLifetime{120};
constexpr size_t kProbeSize = 68;

bool startsWith(std::span<const uint8_t> d, std::string_view prefix) {
  return d.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), d.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto net = MemoryNetwork::New();
  const UDPAddr serverAddr = addr("127.0.0.1:3478");
  auto listener = net->Bind(serverAddr);
  // The engine's socket, the local endpoint the host is told about, and the
  // selected peer.
  auto direct = net->Bind(addr("192.168.1.20:50000"));
  const UDPAddr advertised = addr("203.0.113.1:50000");
  const UDPAddr peerAddr = addr("203.0.113.2:50002");
  const UDPAddr peerFlow = addr("203.0.113.2:50003");
  std::shared_ptr<MemoryPacketConn> senders[3] = {net->Bind(peerAddr), net->Bind(peerFlow),
                                                  net->Bind(addr("198.51.100.99:7"))};
  Client clients[3] = {{net->Bind(addr("127.0.0.1:40000")), {}, {}},
                       {net->Bind(addr("127.0.0.2:40001")), {}, {}},
                       {net->Bind(addr("192.0.2.50:40002")), {}, {}}};

  adapter::PeerHooks hooks{
      .answer =
          [](std::span<const uint8_t> datagram, const UDPAddr& source, PacketConn& conn) {
            if (datagram.size() != kProbeSize || !startsWith(datagram, "PRQ1")) return false;
            std::vector<uint8_t> answer(datagram.begin(), datagram.end());
            answer[2] = 'A';
            (void)conn.WriteTo(answer, source);
            return true;
          },
      .isPeerFlow = [peerFlow](const UDPAddr& source) { return source == peerFlow; },
  };
  auto shared = std::make_shared<adapter::SharedPacketConn>(direct);
  auto generator = std::make_shared<adapter::DirectRelayGenerator>(shared, peerAddr, advertised, hooks);
  const int64_t expiresAt = UnixMillis() + std::chrono::milliseconds(kLifetime).count();
  auto policy = std::make_shared<const adapter::LoopbackPolicy>(
      std::string(kUser), std::string(adapter::kDefaultRealm), kPassword, expiresAt, peerAddr.ip);
  turn::ServerConfig config;
  config.listener.conn = listener;
  config.listener.relayAddressGenerator = generator;
  config.listener.permissionHandler = [policy](const UDPAddr& client, const IPAddr& peer) {
    return policy->permitted(client, peer);
  };
  config.realm = policy->Realm();
  config.authHandler = [policy](std::string_view u, std::string_view r, const UDPAddr& source) {
    return policy->authenticate(u, r, source, UnixMillis());
  };
  config.allocationLifetime = kLifetime;
  config.permissionLifetime = kLifetime;
  config.channelBindLifetime = kLifetime;
  auto server = turn::Server::New(std::move(config));
  require(server.has_value());
  require(idle(*listener));
  // As the adapter: the peer's probes are answered until the allocation.
  require(generator->answerProbesUntilAllocated().has_value());
  require(idle(*direct));

  const stun::LongTermKey key = stun::MakeLongTermKey(kUser, adapter::kDefaultRealm, kPassword);
  // The foreign client may hear errors (401 with a nonce, which it keeps)
  // and Binding answers, nothing else.
  const auto foreignHears = [&clients](std::span<const uint8_t> datagram, const UDPAddr&) {
    auto m = stun::Message::Decode(datagram);
    require(m.has_value());
    require(m->Type().cls == stun::Class::kErrorResponse || m->Type().method == stun::Method::kBinding);
    if (auto nonce = stun::Require(*m, stun::kAttrNonce)) clients[2].nonce.assign(nonce->begin(), nonce->end());
  };
  // Others than the peer hear probe answers from the direct socket only.
  const auto othersHear = [&direct](std::span<const uint8_t> datagram, const UDPAddr& from) {
    require(from == direct->LocalAddr() && datagram.size() == kProbeSize && startsWith(datagram, "PRA1"));
  };
  fuzzing::Batches batches;
  const auto settle = [&] {
    batches.release();
    require(idle(*listener));
    require(idle(*direct));
    for (int i = 0; i < 2; ++i) fuzzing::drain(clients[i]);
    fuzzing::drainConn(*clients[2].conn, foreignHears);
    fuzzing::drainConn(*senders[0], [&direct](std::span<const uint8_t>, const UDPAddr& from) {
      require(from == direct->LocalAddr());
    });
    for (int i = 1; i < 3; ++i) fuzzing::drainConn(*senders[i], othersHear);
  };
  fuzzing::forEachRecord(data, size, [&](const fuzzing::Record& r) {
    const bool burst = (r.kind & fuzzing::kBurst) != 0;
    const auto sel = static_cast<uint8_t>(r.kind & ~fuzzing::kBurst);
    if (sel % 4 < 3) {
      Client& c = clients[sel % 4];
      const std::vector<uint8_t> datagram = fuzzing::resign(r.body, c, key);
      if (burst) batches.hold(listener);
      require(c.conn->WriteTo(datagram, serverAddr).has_value());
    } else {
      if (burst) batches.hold(direct);
      require(senders[sel / 4 % 3]->WriteTo(r.body, direct->LocalAddr()).has_value());
    }
    if (!burst) settle();
  });
  settle();
  require(!clients[2].relayed);
  require(!(clients[0].relayed && clients[1].relayed));
  require((*server)->Close().has_value());
  generator->stopAnswering();
  return 0;
}
