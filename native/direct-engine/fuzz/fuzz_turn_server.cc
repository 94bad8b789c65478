// Drives the TURN server with datagrams from two clients and a peer over an
// in-memory network, relay sockets included (no real sockets), and takes
// whatever it answers.
//
// Input: records of [kind][length, 2 bytes big-endian][bytes]. Kind % 3
// picks the sender: client A or B to the server, or the peer to client A's
// relayed address. So that the fuzzer gets past authentication, a client's
// STUN message that carries MESSAGE-INTEGRITY is re-signed before it is
// sent: its NONCE becomes the last one the server gave that client and its
// integrity (and FINGERPRINT, if it has one) is recomputed with the user's
// key.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/stun/attributes.h"
#include "platform/stun/builder.h"
#include "platform/stun/integrity.h"
#include "platform/stun/message.h"
#include "platform/turn/server.h"
#include "testing/memory_packet_conn.h"

using namespace orbelune;
using namespace orbelune::platform;
using testing::MemoryNetwork;
using testing::MemoryPacketConn;

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kRealm = "realm";
constexpr std::string_view kPassword = "password";

UDPAddr addr(const char* text) { return UDPAddr::Parse(text).value(); }

void require(bool ok) {
  if (!ok) std::abort();
}

// Relay sockets on the in-memory network, even ports on request.
class MemoryRelayGenerator final : public turn::RelayAddressGenerator {
 public:
  explicit MemoryRelayGenerator(std::shared_ptr<MemoryNetwork> net) : net_(std::move(net)) {}
  Status AllocateConn(std::string_view, uint16_t) override { return Fail("tcp"); }
  Status AllocateListener(std::string_view, uint16_t) override { return Fail("tcp"); }
  Result<turn::RelayAllocation> AllocatePacketConn(std::string_view network, uint16_t) override {
    return allocate(network, false);
  }
  Result<turn::RelayAllocation> AllocateEvenPacketConn(std::string_view network) override {
    return allocate(network, true);
  }
  Status Validate() override { return Ok(); }

  std::vector<std::shared_ptr<MemoryPacketConn>> Conns() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return conns_;
  }

 private:
  Result<turn::RelayAllocation> allocate(std::string_view network, bool even) EXCLUDES(mu_) {
    if (network != "udp4") return Fail(turn::ErrAddressFamilyNotSupported());
    MutexLock lock(mu_);
    if (conns_.size() >= 8) return Fail("full");
    const uint16_t port = static_cast<uint16_t>(50000 + 2 * conns_.size() + (even ? 0 : 1));
    auto conn = net_->Bind(UDPAddr{IPAddr::V4(192, 0, 2, 1), port});
    conns_.push_back(conn);
    return turn::RelayAllocation{conn, conn->LocalAddr(), nullptr};
  }

  const std::shared_ptr<MemoryNetwork> net_;
  Mutex mu_;  // guards conns_
  std::vector<std::shared_ptr<MemoryPacketConn>> conns_ GUARDED_BY(mu_);
};

struct Client {
  std::shared_ptr<MemoryPacketConn> conn;
  std::string nonce;          // the last one the server gave
  std::optional<UDPAddr> relayed;  // from its last successful Allocate
};

// Reads what the server sent the client; keeps nonces and relayed addresses.
void drain(Client& c) {
  std::vector<uint8_t> buf(65536);
  (void)c.conn->SetReadDeadline(MonoClock::now());
  for (;;) {
    auto rd = c.conn->ReadFrom(buf);
    if (!rd) break;
    auto m = stun::Message::Decode(std::span<const uint8_t>(buf).first(rd->n));
    if (!m) continue;
    if (auto nonce = stun::Require(*m, stun::kAttrNonce)) c.nonce.assign(nonce->begin(), nonce->end());
    if (auto relayed = stun::GetXorAddress(*m, stun::kAttrXorRelayedAddress)) c.relayed = *relayed;
  }
  (void)c.conn->SetReadDeadline(std::nullopt);
}

// The datagram as a client would sign it, when it is a signed message.
std::vector<uint8_t> resign(std::span<const uint8_t> datagram, const Client& c) {
  std::vector<uint8_t> in(datagram.begin(), datagram.end());
  auto m = stun::Message::Decode(in);
  if (!m || !m->IntegrityOffset()) return in;
  std::vector<uint8_t> out(stun::kMaxMessageSize);
  stun::Builder b(out, m->Type(), m->ID());
  for (const stun::Attribute& a : *m) {
    if (a.offset >= *m->IntegrityOffset()) break;
    if (a.type == stun::kAttrNonce && !c.nonce.empty()) {
      b.AddText(stun::kAttrNonce, c.nonce);
    } else {
      b.Add(a.type, a.value);
    }
  }
  b.AddIntegrity(stun::MakeLongTermKey(kUser, kRealm, kPassword));
  if (m->FingerprintOffset()) b.AddFingerprint();
  auto msg = b.Finish();
  if (!msg) return in;
  return std::vector<uint8_t>(msg->begin(), msg->end());
}

bool idle(MemoryPacketConn& c) { return c.WaitIdle(MonoClock::now() + std::chrono::seconds(10)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto net = MemoryNetwork::New();
  const UDPAddr serverAddr = addr("127.0.0.1:3478");
  auto listener = net->Bind(serverAddr);
  auto generator = std::make_shared<MemoryRelayGenerator>(net);
  Client clients[2] = {{net->Bind(addr("127.0.0.1:40000")), {}, {}}, {net->Bind(addr("127.0.0.1:40001")), {}, {}}};
  auto peer = net->Bind(addr("198.51.100.7:9"));

  turn::ServerConfig config;
  config.listener.conn = listener;
  config.listener.relayAddressGenerator = generator;
  config.listener.permissionHandler = [](const UDPAddr&, const IPAddr& ip) { return !ip.IsPrivate(); };
  config.realm = std::string(kRealm);
  config.authHandler = [](std::string_view user, std::string_view realm, const UDPAddr&) {
    std::optional<turn::AuthGrant> grant;
    if (user == kUser) grant = turn::AuthGrant{std::string(user), stun::MakeLongTermKey(user, realm, kPassword)};
    return grant;
  };
  config.legacyChannelNumbers = size % 2 == 0;
  auto server = turn::Server::New(std::move(config));
  require(server.has_value());
  require(idle(*listener));

  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t kind = data[at] % 3;
    const size_t len = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    const std::span<const uint8_t> body(data + at + 3, len);
    at += 3 + len;
    if (kind < 2) {
      Client& c = clients[kind];
      const std::vector<uint8_t> datagram = resign(body, c);
      require(c.conn->WriteTo(datagram, serverAddr).has_value());
      require(idle(*listener));
    } else if (clients[0].relayed) {
      require(peer->WriteTo(body, *clients[0].relayed).has_value());
      for (const auto& relay : generator->Conns()) require(idle(*relay));
    }
    for (Client& c : clients) drain(c);
  }
  require((*server)->Close().has_value());
  return 0;
}
