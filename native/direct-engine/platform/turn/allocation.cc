#include "platform/turn/allocation.h"

#include <algorithm>

namespace orbelune::platform::turn {

MonoTime Allocation::Expires() const {
  MutexLock lock(mu_);
  return expires_;
}

void Allocation::Refresh(MonoTime expires) {
  MutexLock lock(mu_);
  expires_ = expires;
}

bool Allocation::Permit(const IPAddr& peer, MonoTime expires) {
  const IPAddr ip = peer.Unmap();
  MutexLock lock(mu_);
  for (Permission& p : permissions_) {
    if (p.ip == ip) {
      p.expires = expires;
      return true;
    }
  }
  if (permissions_.size() >= kMaxPermissions) return false;
  permissions_.push_back(Permission{ip, expires});
  return true;
}

BindOutcome Allocation::BindChannel(uint16_t number, const UDPAddr& peer, MonoTime now, MonoTime expires,
                                    MonoClock::duration quarantine) {
  const UDPAddr p = Unmapped(peer);
  MutexLock lock(mu_);
  for (Channel& c : channels_) {
    const bool sameNumber = c.number == number;
    const bool samePeer = c.peer == p;
    if (sameNumber && samePeer) {
      c.expires = expires;  // a refresh, or the same binding again
      return BindOutcome::kBound;
    }
    if ((sameNumber || samePeer) && now < c.expires + quarantine) return BindOutcome::kConflict;
  }
  // Entries for the number or the peer that are past their quarantine give
  // way to the new binding.
  std::erase_if(channels_, [&](const Channel& c) { return c.number == number || c.peer == p; });
  if (channels_.size() >= kMaxChannels) return BindOutcome::kFull;
  channels_.push_back(Channel{number, p, expires});
  return BindOutcome::kBound;
}

bool Allocation::isPermittedLocked(const IPAddr& ip, MonoTime now) const {
  // Nothing flows on an allocation past its expiry, swept or not.
  if (now >= expires_) return false;
  for (const Permission& p : permissions_) {
    if (p.ip == ip) return now < p.expires;
  }
  return false;
}

std::optional<UDPAddr> Allocation::channelPeerLocked(uint16_t number, MonoTime now) const {
  for (const Channel& c : channels_) {
    if (c.number != number) continue;
    if (now >= c.expires || !isPermittedLocked(c.peer.ip, now)) return std::nullopt;
    return c.peer;
  }
  return std::nullopt;
}

std::optional<UDPAddr> Allocation::sendPeerLocked(const UDPAddr& peer, MonoTime now) const {
  const IPAddr ip = peer.ip.Unmap();
  if (ip.Is4() != IsIPv4() || !isPermittedLocked(ip, now)) return std::nullopt;
  return peer;
}

InboundRoute Allocation::routeLocked(const UDPAddr& source, MonoTime now) const {
  const UDPAddr s = Unmapped(source);
  InboundRoute out;
  out.permitted = isPermittedLocked(s.ip, now);
  if (!out.permitted) return out;
  for (const Channel& c : channels_) {
    if (c.peer == s) {
      if (now < c.expires) out.channel = c.number;
      break;
    }
  }
  return out;
}

std::optional<UDPAddr> Allocation::ChannelPeer(uint16_t number, MonoTime now) const {
  MutexLock lock(mu_);
  return channelPeerLocked(number, now);
}

bool Allocation::IsPermitted(const IPAddr& peer, MonoTime now) const {
  const IPAddr ip = peer.Unmap();
  MutexLock lock(mu_);
  return isPermittedLocked(ip, now);
}

InboundRoute Allocation::Route(const UDPAddr& source, MonoTime now) const {
  MutexLock lock(mu_);
  return routeLocked(source, now);
}

size_t Allocation::RouteOutbound(std::span<const Outbound> in, MonoTime now, std::span<WriteMessage> out) const {
  size_t n = 0;
  MutexLock lock(mu_);
  // A run on one channel or to one peer is the rule: what was decided for
  // a datagram holds for the next one like it.
  const Outbound* last = nullptr;
  std::optional<UDPAddr> dest;
  for (const Outbound& o : in) {
    const bool likeLast = last != nullptr && o.channel == last->channel && (o.channel != 0 || o.peer == last->peer);
    if (!likeLast) dest = o.channel != 0 ? channelPeerLocked(o.channel, now) : sendPeerLocked(o.peer, now);
    last = &o;
    if (dest) out[n++] = WriteMessage{o.data, *dest};
  }
  return n;
}

void Allocation::RouteInbound(std::span<const ReadMessage> msgs, MonoTime now, std::span<InboundRoute> routes) const {
  MutexLock lock(mu_);
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Likewise for a run from one peer.
    const UDPAddr& source = msgs[i].result.source;
    routes[i] = i > 0 && source == msgs[i - 1].result.source ? routes[i - 1] : routeLocked(source, now);
  }
}

void Allocation::Prune(MonoTime now, MonoClock::duration quarantine) {
  MutexLock lock(mu_);
  std::erase_if(permissions_, [&](const Permission& p) { return now >= p.expires; });
  std::erase_if(channels_, [&](const Channel& c) { return now >= c.expires + quarantine; });
}

}  // namespace orbelune::platform::turn
