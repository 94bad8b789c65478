// Construction of the adapter, in the order that opens nothing before every
// check has passed and closes what was opened on each later failure; its
// close and expiry.
#include "adapter/loopback_adapter.h"

#include <chrono>

#include "adapter/credentials.h"
#include "adapter/errors.h"
#include "adapter/lifetime.h"
#include "adapter/policy.h"
#include "platform/udp_socket.h"
#include "wire/endpoint.h"
#include "wire/probe.h"

namespace orbelune::adapter {

using platform::Error;
using platform::Fail;
using platform::IPAddr;
using platform::MutexLock;
using platform::Result;
using platform::Status;
using platform::UDPAddr;

const Error& ErrExpiryTimer() {
  static const Error& e = Error::Fixed("native-direct: cannot arm relay expiry");
  return e;
}

namespace {

// The checks on the selected route: connected, both endpoints valid, the
// peer an IP with a port. Returns the peer's IP.
Result<IPAddr> checkSelectedRoute(const engine::RouteState& state) {
  if (state.Status != engine::kRouteConnected || state.Local.Port == 0) {
    return Fail(ErrAdapterRequiresSelectedRoute());
  }
  if (!state.Local.validate() || !state.Peer.validate()) return Fail(ErrAdapterRequiresSelectedRoute());
  auto peerIP = IPAddr::Parse(state.Peer.Address);
  if (!peerIP || state.Peer.Port == 0) return Fail(ErrAdapterRequiresSelectedRoute());
  return *peerIP;
}

// The given credential, or a generated one when it is empty.
Result<std::string> credentialOrRandom(std::string_view given, size_t randomBytes) {
  if (!given.empty()) return std::string(given);
  return randomCredential(randomBytes);
}

// Probe requests that reach the relay are answered by the engine, which
// alone knows the capability, the indices and the replay table, and which
// remembers the peer's proven flows. A flow counts only while its proof is
// younger than the relay's lifetime: a device behind the peer's NAT that
// learnt our capability can prove flows of the peer's IP, and those lapse
// rather than last. The engine may be gone by then: nothing is answered
// and no flow is known.
PeerHooks enginePeerHooks(const std::shared_ptr<engine::Engine>& engine, platform::Millis lifetime) {
  const std::weak_ptr<engine::Engine> weak = engine;
  return PeerHooks{
      .answer =
          [weak](std::span<const uint8_t> datagram, const UDPAddr& source, platform::PacketConn& conn) {
            // Everything of another size is relay payload: one comparison.
            if (datagram.size() != wire::kProbeSize) return false;
            auto e = weak.lock();
            return e && e->AnswerProbeRequest(datagram, source, conn);
          },
      .isPeerFlow =
          [weak, lifetime](const UDPAddr& source) {
            auto e = weak.lock();
            return e && e->IsPeerFlow(source, lifetime);
          },
  };
}

}  // namespace

Result<std::shared_ptr<LoopbackAdapter>> NewLoopbackAdapter(const std::shared_ptr<engine::Engine>& engine,
                                                            std::string_view realm, std::string_view username,
                                                            std::string_view password,
                                                            platform::MonoClock::duration timeToLive,
                                                            const std::optional<engine::RouteState>& selected,
                                                            std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::SystemClock();
  if (!engine) return Fail(ErrAdapterRequiresSelectedRoute());
  // The pair the host is told about is the one the relay must serve.
  const engine::RouteState state = selected ? *selected : engine->State();
  auto peerIP = checkSelectedRoute(state);
  if (!peerIP) return Fail(peerIP.error());

  // The relay never outlives either descriptor.
  const int64_t now = clock->UnixMillis();
  const engine::DescriptorExpiries expiries = engine->Expiries();
  auto lifetime = adapterLifetime(timeToLive, routeExpiry(expiries.Local, expiries.Remote), now);
  if (!lifetime) return Fail(lifetime.error());

  auto user = credentialOrRandom(username, kUsernameBytes);
  if (!user) return Fail(user.error());
  auto pass = credentialOrRandom(password, kPasswordBytes);
  if (!pass) return Fail(pass.error());
  if (!validCredential(*user) || !validCredential(*pass)) return Fail(ErrInvalidLoopbackCredential());
  if (state.Local.Address.empty() || state.Local.Port == 0) return Fail(ErrAdapterRequiresSelectedRoute());

  // The host reaches the server over the family of the selected route.
  const auto localIP = IPAddr::Parse(state.Local.Address);
  const bool useIPv4 = localIP && localIP->Unmap().Is4();
  const UDPAddr listenAddr{useIPv4 ? IPAddr::V4Loopback() : IPAddr::V6Loopback(), 0};
  auto bound = platform::BindUDP(listenAddr, useIPv4 ? platform::BindFamily::kIPv4 : platform::BindFamily::kIPv6Only);
  if (!bound) return Fail(bound.error());
  std::shared_ptr<platform::PacketConn> listener(std::move(*bound));

  const std::shared_ptr<platform::PacketConn> engineConn = engine->RouteConn();
  const UDPAddr peer = wire::endpointToUDPAddr(state.Peer);
  auto generator = std::make_shared<DirectRelayGenerator>(engineConn, peer, wire::endpointToUDPAddr(state.Local),
                                                          enginePeerHooks(engine, *lifetime));

  const int64_t expiresAt = now + lifetime->count();
  auto policy = std::make_shared<const LoopbackPolicy>(*user, realm.empty() ? std::string(kDefaultRealm) : std::string(realm),
                                                       *pass, expiresAt, *peerIP);

  platform::turn::ServerConfig config;
  config.listener.conn = listener;
  config.listener.relayAddressGenerator = generator;
  config.listener.permissionHandler = [policy](const UDPAddr& client, const IPAddr& peerAddr) {
    return policy->permitted(client, peerAddr);
  };
  config.realm = policy->Realm();
  config.authHandler = [policy, clock](std::string_view u, std::string_view r, const UDPAddr& source) {
    return policy->authenticate(u, r, source, clock->UnixMillis());
  };
  config.allocationLifetime = *lifetime;
  config.permissionLifetime = *lifetime;
  config.channelBindLifetime = *lifetime;
  auto server = platform::turn::Server::New(std::move(config));
  if (!server) {
    (void)listener->Close();
    return Fail(server.error());
  }

  auto taken = engine->TakeSelectedConn();
  if (!taken || taken->Conn != engineConn) {
    (void)(*server)->Close();
    return Fail(taken ? ErrAdapterRequiresSelectedRoute() : taken.error());
  }
  generator->setConn(taken->Conn);
  // The engine stopped its reader with a deadline in the past.
  if (auto st = taken->Conn->SetReadDeadline(std::nullopt); !st) {
    (void)(*server)->Close();
    (void)taken->Conn->Close();
    return Fail(Error::Wrap("native-direct: reset selected socket deadline: %w", st.error()));
  }
  const uint16_t port = listener->LocalAddr().port;
  // The allocation and the adapter close the direct socket through this one
  // wrapper, so it is closed once whoever comes first.
  auto shared = std::make_shared<SharedPacketConn>(taken->Conn);
  generator->setConn(shared);

  std::shared_ptr<LoopbackAdapter> adapter(
      new LoopbackAdapter(std::move(*server), shared, generator,
                          LoopbackCredentials{.Address = listenAddr.ip.String(),
                                              .Port = port,
                                              .Username = *user,
                                              .Password = *pass,
                                              .ExpiresAt = expiresAt}));
  // The peer may still be probing us: answer it until the relay reads.
  if (auto st = generator->answerProbesUntilAllocated(); !st) {
    (void)adapter->Close();
    return Fail(st.error());
  }

  // Armed last, once the adapter is complete.
  const auto due = std::chrono::milliseconds(std::max<int64_t>(expiresAt - clock->UnixMillis(), 0));
  auto timer = platform::Timer::AfterFunc(due, [weak = std::weak_ptr<LoopbackAdapter>(adapter)] {
    if (auto a = weak.lock()) (void)a->Close();
  });
  if (!timer) {
    (void)adapter->Close();
    return Fail(ErrExpiryTimer());
  }
  {
    MutexLock lock(adapter->mu_);
    adapter->timer_ = std::move(timer);
  }
  return adapter;
}

LoopbackAdapter::~LoopbackAdapter() { (void)Close(); }

Status LoopbackAdapter::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return platform::Ok();
    closed_ = true;
    if (timer_) timer_->Stop();
  }
  // The server's close also closes the loopback socket and the relay
  // allocation's socket; the direct socket is closed either way.
  const Status serverErr = server_->Close();
  const Status connErr = conn_->Close();
  generator_->stopAnswering();
  if (!serverErr) return serverErr;
  return connErr;
}

}  // namespace orbelune::adapter
