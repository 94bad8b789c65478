// A TURN server for UDP (RFC 8656) on one packet listener, with the
// long-term credential mechanism (RFC 8489 section 9.2), relay sockets from
// an injected generator, and an injected permission policy.
//
// Threads: one reads the listener and answers every request; one per
// allocation reads its relay socket. Allocations, permissions and channel
// bindings expire; Close ends everything.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"
#include "platform/stun/integrity.h"
#include "platform/turn/relay_generator.h"

namespace orbelune::platform::turn {

// The configuration lacks something it needs ("turn: invalid server
// configuration").
const Error& ErrInvalidConfig();

struct AuthGrant {
  std::string identity;       // the user; requests on an allocation must keep it
  stun::LongTermKey key{};    // MD5(username ":" realm ":" password)
};
// Called on the listener thread for each request that must be
// authenticated, with its USERNAME, REALM and source address. nullopt
// refuses the request (401).
using AuthHandler =
    std::function<std::optional<AuthGrant>(std::string_view username, std::string_view realm, const UDPAddr& source)>;

// Called before a permission or channel binding for a peer is installed,
// with the client's address and the peer's IP. false refuses (403).
using PermissionHandler = std::function<bool(const UDPAddr& client, const IPAddr& peer)>;

struct ListenerConfig {
  std::shared_ptr<PacketConn> conn;  // the server closes it when it closes
  std::shared_ptr<RelayAddressGenerator> relayAddressGenerator;
  PermissionHandler permissionHandler;  // empty: every peer is allowed
};

struct ServerConfig {
  ListenerConfig listener;
  std::string realm;  // REALM; must not be empty
  AuthHandler authHandler;
  // Zero takes the protocol's default: allocations 3600 s at most (600 s
  // when the client asks for less, RFC 8656 section 3.2), permissions 300 s
  // (section 9), channel bindings 600 s (section 12). A configured
  // allocation lifetime is the most granted, and the default when shorter
  // than 600 s.
  MonoClock::duration allocationLifetime{};
  MonoClock::duration permissionLifetime{};
  MonoClock::duration channelBindLifetime{};
  // Also bind RFC 5766's channel numbers 0x5000-0x7FFF, which RFC 8656
  // reserved (it allows 0x4000-0x4FFF only), for clients that still pick
  // from the old range.
  bool legacyChannelNumbers = false;
  // How long an issued NONCE stays valid before 438 (Stale Nonce); zero
  // takes 600 s.
  MonoClock::duration nonceLifetime{};
};

class ServerState;

class Server {
 public:
  // Checks the configuration (ErrInvalidConfig() when the listener, the
  // generator, the realm or the authentication handler is missing, or a
  // lifetime is negative), runs the generator's Validate (its error is
  // returned unchanged) and starts the listener thread. On failure nothing
  // was started and the listener is left open.
  static Result<std::unique_ptr<Server>> New(ServerConfig config);

  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every relay socket and waits for the server's
  // threads to end. Idempotent and safe from any thread, the server's own
  // included (a thread cannot wait for itself; it ends on its own). Returns
  // the listener's close error, if any, on the first call; later calls
  // return success.
  Status Close();

  UDPAddr LocalAddr() const;

 private:
  explicit Server(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  std::shared_ptr<ServerState> state_;
};

}  // namespace orbelune::platform::turn
