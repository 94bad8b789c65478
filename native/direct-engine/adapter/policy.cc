/*
 * Decides whether a TURN request is authenticated and whether its client may reach a given peer
 * IP. The constructor derives the key and unmaps the peer IP once; authenticate and permitted then
 * only compare their arguments with those constants, and both rely on isLoopback for the client's
 * address. Neither changes any state, so they can be called in any order.
 */
#include "adapter/policy.h"

#include <span>

#include "platform/constant_time.h"

namespace orbelune::adapter {

namespace {

// The result points into `text` and must not outlive it.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool isLoopback(const platform::UDPAddr& address) { return address.ip.IsValid() && address.ip.IsLoopback(); }

// The key is built from the members because the parameters have been moved from by then. This
// needs username_ and realm_ to stay declared before key_.
LoopbackPolicy::LoopbackPolicy(std::string username, std::string realm, std::string_view password, int64_t expiresAt,
                               platform::IPAddr peerIP)
    : username_(std::move(username)),
      realm_(std::move(realm)),
      key_(platform::stun::MakeLongTermKey(username_, realm_, password)),
      expiresAt_(expiresAt),
      peerIP_(peerIP.Unmap()) {}

std::optional<platform::turn::AuthGrant> LoopbackPolicy::authenticate(std::string_view username,
                                                                      std::string_view realm,
                                                                      const platform::UDPAddr& source,
                                                                      int64_t nowMillis) const {
  // The username is half of the secret: compared without an early exit.
  if (!platform::ConstantTimeEqual(bytesOf(username), bytesOf(username_))) return std::nullopt;
  if (realm != realm_) return std::nullopt;
  if (!source.ip.IsValid()) return std::nullopt;
  // Credentials end with the adapter's lifetime.
  if (nowMillis >= expiresAt_) return std::nullopt;
  // Only the host's own stack, on this machine, may use the relay.
  if (!isLoopback(source)) return std::nullopt;
  return platform::turn::AuthGrant{.identity = username_, .key = key_};
}

bool LoopbackPolicy::permitted(const platform::UDPAddr& client, const platform::IPAddr& peer) const {
  return isLoopback(client) && peer.IsValid() && peer.Unmap() == peerIP_;
}

}  // namespace orbelune::adapter
