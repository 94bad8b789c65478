// Drives the TURN server with datagrams from two clients and a peer over an
// in-memory network, relay sockets included (no real sockets), and takes
// whatever it answers.
//
// Input: records of [kind][length, 2 bytes big-endian][bytes]. Kind % 3
// picks the sender: client A or B to the server, or a peer to a client's
// relayed address; for a peer, kind / 3 % 2 picks client A's or B's relay
// and kind / 6 % 2 one of two peers; bit 7 queues the datagram for one batch
// with the next ones. A client's signed messages are signed again with the
// user's key and the server's latest nonce (turn_harness.h).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/turn_harness.h"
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
using fuzzing::addr;
using fuzzing::Client;
using fuzzing::idle;
using fuzzing::require;

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kRealm = "realm";
constexpr std::string_view kPassword = "password";

// Relay sockets on the in-memory network, even ports on request.
class MemoryRelayGenerator final : public turn::RelayAddressGenerator {
 public:
  explicit MemoryRelayGenerator(std::shared_ptr<MemoryNetwork> net) : net_(std::move(net)) {}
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


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto net = MemoryNetwork::New();
  const UDPAddr serverAddr = addr("127.0.0.1:3478");
  auto listener = net->Bind(serverAddr);
  auto generator = std::make_shared<MemoryRelayGenerator>(net);
  Client clients[2] = {{net->Bind(addr("127.0.0.1:40000")), {}, {}}, {net->Bind(addr("127.0.0.1:40001")), {}, {}}};
  std::shared_ptr<MemoryPacketConn> peers[2] = {net->Bind(addr("198.51.100.7:9")), net->Bind(addr("203.0.113.5:7"))};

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

  const stun::LongTermKey key = stun::MakeLongTermKey(kUser, kRealm, kPassword);
  fuzzing::Batches batches;
  // Everything queued is read and handled; then the answers are read.
  const auto settle = [&] {
    batches.release();
    require(idle(*listener));
    for (const auto& relay : generator->Conns()) require(idle(*relay));
    for (Client& c : clients) fuzzing::drain(c);
    for (auto& p : peers) fuzzing::drainConn(*p, [](std::span<const uint8_t>, const UDPAddr&) {});
  };
  fuzzing::forEachRecord(data, size, [&](const fuzzing::Record& r) {
    const bool burst = (r.kind & fuzzing::kBurst) != 0;
    const auto sel = static_cast<uint8_t>(r.kind & ~fuzzing::kBurst);
    if (sel % 3 < 2) {
      Client& c = clients[sel % 3];
      const std::vector<uint8_t> datagram = fuzzing::resign(r.body, c, key);
      if (burst) batches.hold(listener);
      require(c.conn->WriteTo(datagram, serverAddr).has_value());
    } else if (const auto& relayed = clients[sel / 3 % 2].relayed) {
      for (const auto& relay : generator->Conns()) {
        if (burst && relay->LocalAddr() == *relayed) batches.hold(relay);
      }
      require(peers[sel / 6 % 2]->WriteTo(r.body, *relayed).has_value());
    }
    if (!burst) settle();
  });
  settle();
  require((*server)->Close().has_value());
  return 0;
}
