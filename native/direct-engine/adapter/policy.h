// Who may use the loopback TURN server and towards whom: the
// authentication and permission handlers. Both read only values fixed
// before the server starts, so they take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netaddr.h"
#include "platform/stun/integrity.h"
#include "platform/turn/server.h"

namespace orbelune::adapter {

// True when the address has an IP and the IP is a loopback address
// (127.0.0.0/8 or ::1, also in IPv4-mapped form).
bool isLoopback(const platform::UDPAddr& address);

class LoopbackPolicy {
 public:
  // The long-term key (RFC 8489 section 9.2.2) is derived here once.
  LoopbackPolicy(std::string username, std::string realm, std::string_view password, int64_t expiresAt,
                 platform::IPAddr peerIP);

  // The long-term credential mechanism's lookup: grants the adapter's user
  // and key only for the adapter's username and realm, byte for byte, from a
  // loopback source, before expiresAt (Unix milliseconds).
  std::optional<platform::turn::AuthGrant> authenticate(std::string_view username, std::string_view realm,
                                                        const platform::UDPAddr& source, int64_t nowMillis) const;

  // A permission or channel binding from a loopback client for the
  // selected peer's IP (an IPv4 peer also in its IPv4-mapped form). The
  // port is the relay socket's to enforce.
  bool permitted(const platform::UDPAddr& client, const platform::IPAddr& peer) const;

  const std::string& Realm() const { return realm_; }

 private:
  const std::string username_;
  const std::string realm_;
  const platform::stun::LongTermKey key_;
  const int64_t expiresAt_;
  const platform::IPAddr peerIP_;  // unmapped
};

}  // namespace orbelune::adapter
