// The loopback relay adapter: a TURN server on the loopback interface whose
// one and only relay allocation is the engine's selected direct socket,
// confined to the selected peer. The host's stack uses it as its relay with
// the credentials below, so what it relays travels over the direct path.
//
// Life: serving from NewLoopbackAdapter until the first Close, which the
// session calls on teardown and the expiry timer calls at ExpiresAt; closed
// is final. Closing releases the TURN server, its loopback socket and the
// direct socket. The relay allocation may end earlier (released by the
// client or expired): that closes the direct socket too, and no second
// allocation is granted.
//
// Threads: the TURN server runs a listener thread and one relay thread per
// allocation, which call the adapter's handlers and the generator; a probe
// answerer reads the direct socket from the hand-off until the allocation;
// the expiry timer has a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/relay_generator.h"
#include "adapter/shared_packet_conn.h"
#include "engine/engine.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/timer.h"
#include "platform/turn/server.h"

namespace orbelune::adapter {

inline constexpr std::string_view kDefaultRealm = "orbelune-native-direct";

// What the host needs to use the loopback server.
struct LoopbackCredentials {
  std::string Address;  // "127.0.0.1" or "::1"
  uint16_t Port = 0;    // picked by the system
  std::string Username;
  std::string Password;
  int64_t ExpiresAt = 0;  // end of the adapter's lifetime, Unix milliseconds

  bool operator==(const LoopbackCredentials& other) const = default;
};

// A fixed error of NewLoopbackAdapter beyond those in errors.h: the expiry
// timer could not be armed ("native-direct: cannot arm relay expiry").
const platform::Error& ErrExpiryTimer();

class LoopbackAdapter;

// Takes the selected socket from the engine and starts serving it. `selected`
// is the route the host is told about (what WaitRoute returned); the relay
// reaches and advertises that pair even when later responses have moved the
// engine's own state on. Without it the engine's current state is used.
// Empty realm, username or password take their defaults (the realm
// "orbelune-native-direct", generated credentials). The lifetime is the
// time-to-live (0, negative or above 120 s: 120 s), cut at the earlier
// descriptor expiry. `clock` (the system's when none is given) is the time
// of every rule: the lifetime, the credentials' expiry and the age of the
// peer's proven flows; the expiry timer is armed for the time it leaves.
//
// Errors: ErrAdapterRequiresSelectedRoute (no engine, route not connected
// or invalid, expired or no lifetime left, or the engine handed over another
// socket), the random source's error, ErrInvalidLoopbackCredential, the
// loopback socket's error, the TURN server's error (the generator's checks
// included), the engine's TakeSelectedConn error, "native-direct: reset
// selected socket deadline: %w", a thread start failure, ErrExpiryTimer.
// Nothing is left open on failure.
platform::Result<std::shared_ptr<LoopbackAdapter>> NewLoopbackAdapter(
    const std::shared_ptr<engine::Engine>& engine, std::string_view realm, std::string_view username,
    std::string_view password, platform::MonoClock::duration timeToLive,
    const std::optional<engine::RouteState>& selected = std::nullopt,
    std::shared_ptr<platform::Clock> clock = nullptr);

class LoopbackAdapter : public std::enable_shared_from_this<LoopbackAdapter> {
 public:
  ~LoopbackAdapter();  // closes
  LoopbackAdapter(const LoopbackAdapter&) = delete;
  LoopbackAdapter& operator=(const LoopbackAdapter&) = delete;

  // The values handed out at construction; the same after Close.
  LoopbackCredentials Credentials() const { return credentials_; }

  // Closes the TURN server (and with it the loopback socket), then the
  // direct socket, both always attempted; returns the server's error if any,
  // else the socket's. Idempotent and safe from any thread, the expiry
  // timer's included: later calls return success and do nothing.
  platform::Status Close() EXCLUDES(mu_);

  // Raised when the direct socket has closed, whichever end closed it (the
  // adapter's Close, or the relay allocation's release or expiry).
  const platform::Signal& DirectClosed() const { return conn_->Closed(); }

  // The loopback listener's address.
  platform::UDPAddr Addr() const { return server_->LocalAddr(); }

  // The generator's readvertise: before the allocation, the relayed address
  // becomes the one the peer reaches, in the same address form.
  bool readvertise(platform::UDPAddr seen) { return generator_->readvertise(seen); }

 private:
  friend platform::Result<std::shared_ptr<LoopbackAdapter>> NewLoopbackAdapter(
      const std::shared_ptr<engine::Engine>&, std::string_view, std::string_view, std::string_view,
      platform::MonoClock::duration, const std::optional<engine::RouteState>&, std::shared_ptr<platform::Clock>);

  LoopbackAdapter(std::unique_ptr<platform::turn::Server> server, std::shared_ptr<SharedPacketConn> conn,
                  std::shared_ptr<DirectRelayGenerator> generator, LoopbackCredentials credentials)
      : server_(std::move(server)),
        conn_(std::move(conn)),
        generator_(std::move(generator)),
        credentials_(std::move(credentials)) {}

  // Fixed at construction; the server owns the loopback listener.
  const std::unique_ptr<platform::turn::Server> server_;
  const std::shared_ptr<SharedPacketConn> conn_;
  const std::shared_ptr<DirectRelayGenerator> generator_;
  const LoopbackCredentials credentials_;

  platform::Mutex mu_;  // guards closed_ and timer_
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<platform::Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace orbelune::adapter
