// One allocation (RFC 8656 section 2.2): its relay socket, its lifetime,
// and the permissions and channel bindings installed on it. Every time rule
// takes the current time as an argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"
#include "platform/stun/message.h"
#include "platform/turn/relay_generator.h"

namespace orbelune::platform::turn {

// Most permissions and channel bindings one allocation holds; the range of
// channel numbers is 4096 wide anyway.
inline constexpr size_t kMaxPermissions = 1024;
inline constexpr size_t kMaxChannels = 4096;

// Where a datagram from a peer goes: nowhere without a permission, as
// ChannelData when a channel is bound to the peer, else as a Data
// indication.
struct InboundRoute {
  bool permitted = false;
  std::optional<uint16_t> channel;
};

// One datagram a client sends through its allocation: ChannelData on
// `channel`, or, with channel 0, a Send indication to `peer`. `data` is a
// view into the datagram.
struct Outbound {
  std::span<const uint8_t> data;
  UDPAddr peer;
  uint16_t channel = 0;
};

enum class BindOutcome {
  kBound,     // new binding, a refresh, or a binding revived in quarantine
  kConflict,  // number or peer taken by another binding (or quarantined)
  kFull,      // kMaxChannels reached
};

class Allocation {
 public:
  // Immutable after construction; read without the lock.
  struct Fixed {
    UDPAddr client;                 // the 5-tuple's client side
    RelayAllocation relay;          // socket, relayed address, filter
    std::string identity;           // from the authentication handler
    stun::TransactionID allocateID; // to answer a retransmitted Allocate
  };

  Allocation(Fixed fixed, MonoTime expires) : fixed_(std::move(fixed)), expires_(expires) {}

  const UDPAddr& Client() const { return fixed_.client; }
  const RelayAllocation& Relay() const { return fixed_.relay; }
  const std::string& Identity() const { return fixed_.identity; }
  const stun::TransactionID& AllocateID() const { return fixed_.allocateID; }
  bool IsIPv4() const { return fixed_.relay.relayed.ip.Unmap().Is4(); }

  MonoTime Expires() const EXCLUDES(mu_);
  void Refresh(MonoTime expires) EXCLUDES(mu_);

  // Installs or refreshes a permission for the peer's IP; false when
  // kMaxPermissions is reached.
  bool Permit(const IPAddr& peer, MonoTime expires) EXCLUDES(mu_);
  // RFC 8656 section 11.2: a channel number stays with one peer address and
  // a peer address with one number; after a binding expires, neither may be
  // bound to anything else until `quarantine` has passed (section 12).
  BindOutcome BindChannel(uint16_t number, const UDPAddr& peer, MonoTime now, MonoTime expires,
                          MonoClock::duration quarantine) EXCLUDES(mu_);

  // The peer to send ChannelData on number to: the channel is bound and the
  // peer's permission is current.
  std::optional<UDPAddr> ChannelPeer(uint16_t number, MonoTime now) const EXCLUDES(mu_);
  bool IsPermitted(const IPAddr& peer, MonoTime now) const EXCLUDES(mu_);
  InboundRoute Route(const UDPAddr& source, MonoTime now) const EXCLUDES(mu_);

  // The rules above for a batch, under one lock. RouteOutbound keeps the
  // datagrams of a run from the client that may go out: ChannelData on a
  // bound channel whose peer is permitted (RFC 8656 section 12.6), and Send
  // indications to a permitted peer of the relay's family (section 11.2);
  // it writes them, in order and addressed, into out (as long as in) and
  // returns how many. RouteInbound gives routes[i] for the source of
  // msgs[i].
  size_t RouteOutbound(std::span<const Outbound> in, MonoTime now, std::span<WriteMessage> out) const EXCLUDES(mu_);
  void RouteInbound(std::span<const ReadMessage> msgs, MonoTime now, std::span<InboundRoute> routes) const
      EXCLUDES(mu_);

  // Drops expired permissions and bindings whose quarantine is over.
  void Prune(MonoTime now, MonoClock::duration quarantine) EXCLUDES(mu_);

  // Set by the relay thread as the last thing it does.
  void MarkRelayExited() { relayExited_.store(true, std::memory_order_release); }
  bool isRelayExited() const { return relayExited_.load(std::memory_order_acquire); }

 private:
  struct Permission {
    IPAddr ip;  // unmapped
    MonoTime expires;
  };
  struct Channel {
    uint16_t number;
    UDPAddr peer;  // unmapped
    MonoTime expires;
  };

  // The IP is unmapped, the source and peer below are not.
  bool isPermittedLocked(const IPAddr& ip, MonoTime now) const REQUIRES(mu_);
  std::optional<UDPAddr> channelPeerLocked(uint16_t number, MonoTime now) const REQUIRES(mu_);
  InboundRoute routeLocked(const UDPAddr& source, MonoTime now) const REQUIRES(mu_);
  std::optional<UDPAddr> sendPeerLocked(const UDPAddr& peer, MonoTime now) const REQUIRES(mu_);

  const Fixed fixed_;
  std::atomic<bool> relayExited_{false};
  mutable Mutex mu_;  // guards expires_, permissions_, channels_
  MonoTime expires_ GUARDED_BY(mu_);
  std::vector<Permission> permissions_ GUARDED_BY(mu_);
  std::vector<Channel> channels_ GUARDED_BY(mu_);
};

// Peers are compared in their unmapped form: a dual-stack relay socket
// reports IPv4 peers as ::ffff:a.b.c.d.
inline UDPAddr Unmapped(const UDPAddr& a) { return UDPAddr{a.ip.Unmap(), a.port}; }

}  // namespace orbelune::platform::turn
