// Test fixture of the TURN server tests: a server on a loopback UDP socket
// with a relay generator that binds loopback UDP sockets, a fixed user, and
// helpers to make clients and peers. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/turn/server.h"
#include "platform/udp_socket.h"
#include "testing/turn_client.h"

namespace orbelune::platform::turn {

using namespace std::chrono_literals;

inline std::shared_ptr<UDPSocket> bindLoopback(IPAddr ip = IPAddr::V4Loopback()) {
  auto s = BindUDP(UDPAddr{ip, 0}, ip.Is4() ? BindFamily::kIPv4 : BindFamily::kIPv6Only);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::shared_ptr<UDPSocket>(std::move(*s)) : nullptr;
}

// True once the socket has been closed (its deadline can no longer be set).
inline bool isClosed(PacketConn& c) {
  auto st = c.SetReadDeadline(std::nullopt);
  return !st && Is(st.error(), ErrConnClosed());
}

// Polls cond every few milliseconds for at most `limit`.
inline bool eventually(const std::function<bool()>& cond, MonoClock::duration limit = 5s) {
  const MonoTime end = MonoClock::now() + limit;
  while (!cond()) {
    if (MonoClock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Relay sockets on 127.0.0.1 for "udp4", with an even port when asked;
// "udp6" is refused as a family it cannot serve. Keeps every socket it
// handed out so tests can see them closed.
class UDPRelayGenerator final : public RelayAddressGenerator {
 public:
  Result<RelayAllocation> AllocatePacketConn(std::string_view network, uint16_t) override EXCLUDES(mu_) {
    return allocate(network, false);
  }
  Result<RelayAllocation> AllocateEvenPacketConn(std::string_view network) override EXCLUDES(mu_) {
    return allocate(network, true);
  }
  Status Validate() override { return Ok(); }

  void SetFilter(InboundFilter f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    filter_ = std::move(f);
  }
  std::vector<std::shared_ptr<UDPSocket>> Conns() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return conns_;
  }

 private:
  Result<RelayAllocation> allocate(std::string_view network, bool even) EXCLUDES(mu_) {
    if (network != "udp4") return Fail(ErrAddressFamilyNotSupported());
    auto conn = bindLoopback();
    // Ports come from the system; an even one takes a few tries.
    for (int i = 0; even && conn && conn->LocalAddr().port % 2 != 0 && i < 64; ++i) conn = bindLoopback();
    if (!conn || (even && conn->LocalAddr().port % 2 != 0)) return Fail("test: cannot bind a relay socket");
    MutexLock lock(mu_);
    conns_.push_back(conn);
    return RelayAllocation{conn, conn->LocalAddr(), filter_};
  }

  Mutex mu_;  // guards conns_ and filter_
  std::vector<std::shared_ptr<UDPSocket>> conns_ GUARDED_BY(mu_);
  InboundFilter filter_ GUARDED_BY(mu_);
};

// The one user the test servers know.
inline constexpr std::string_view kTestUser = "alice";
inline constexpr std::string_view kTestPassword = "correct-horse-battery";
inline constexpr std::string_view kTestRealm = "orbelune-test";

// A server on the listener with relays from the generator, for the test
// user in the test realm; every peer is allowed.
inline ServerConfig testServerConfig(std::shared_ptr<PacketConn> listener,
                                     std::shared_ptr<RelayAddressGenerator> generator) {
  ServerConfig c;
  c.listener.conn = std::move(listener);
  c.listener.relayAddressGenerator = std::move(generator);
  c.realm = std::string(kTestRealm);
  c.authHandler = [](std::string_view user, std::string_view realm, const UDPAddr&) -> std::optional<AuthGrant> {
    if (user != kTestUser) return std::nullopt;
    return AuthGrant{std::string(user), stun::MakeLongTermKey(user, realm, kTestPassword)};
  };
  return c;
}

class TurnServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kUser = kTestUser;
  static constexpr std::string_view kPassword = kTestPassword;
  static constexpr std::string_view kRealm = kTestRealm;

  // Peers on 127.0.0.0/8 are allowed; anything else is refused.
  static bool allowLoopbackPeers(const UDPAddr&, const IPAddr& peer) { return peer.IsLoopback(); }

  ServerConfig config() {
    ServerConfig c = testServerConfig(listener_, generator_);
    c.listener.permissionHandler = allowLoopbackPeers;
    return c;
  }

  void SetUp() override {
    listener_ = bindLoopback();
    ASSERT_TRUE(listener_);
  }

  // Starts the server; adjust(config) may change the configuration first.
  void start(const std::function<void(ServerConfig&)>& adjust = nullptr) {
    ServerConfig c = config();
    if (adjust) adjust(c);
    auto s = Server::New(std::move(c));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  testing::TurnClient newClient(std::string user = std::string(kUser), std::string password = std::string(kPassword)) {
    auto conn = bindLoopback();
    return testing::TurnClient(conn, listener_->LocalAddr(), std::move(user), std::move(password));
  }

  // One datagram within the limit, or nothing.
  static std::optional<std::pair<std::string, UDPAddr>> readOne(PacketConn& c, MonoClock::duration limit = 2s) {
    std::vector<uint8_t> buf(65536);
    (void)c.SetReadDeadline(MonoClock::now() + limit);
    auto rd = c.ReadFrom(buf);
    (void)c.SetReadDeadline(std::nullopt);
    if (!rd) return std::nullopt;
    return std::pair{std::string(buf.begin(), buf.begin() + static_cast<long>(rd->n)), rd->source};
  }

  static void send(PacketConn& c, std::string_view text, const UDPAddr& to) {
    ASSERT_TRUE(c.WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to));
  }

  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::shared_ptr<UDPSocket> listener_;
  std::shared_ptr<UDPRelayGenerator> generator_ = std::make_shared<UDPRelayGenerator>();
  std::unique_ptr<Server> server_;
};

}  // namespace orbelune::platform::turn
