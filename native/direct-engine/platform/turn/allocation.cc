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

std::optional<UDPAddr> Allocation::ChannelPeer(uint16_t number, MonoTime now) const {
  MutexLock lock(mu_);
  for (const Channel& c : channels_) {
    if (c.number != number) continue;
    if (now >= c.expires || !isPermittedLocked(c.peer.ip, now)) return std::nullopt;
    return c.peer;
  }
  return std::nullopt;
}

bool Allocation::IsPermitted(const IPAddr& peer, MonoTime now) const {
  const IPAddr ip = peer.Unmap();
  MutexLock lock(mu_);
  return isPermittedLocked(ip, now);
}

InboundRoute Allocation::Route(const UDPAddr& source, MonoTime now) const {
  const UDPAddr s = Unmapped(source);
  InboundRoute out;
  MutexLock lock(mu_);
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

void Allocation::Prune(MonoTime now, MonoClock::duration quarantine) {
  MutexLock lock(mu_);
  std::erase_if(permissions_, [&](const Permission& p) { return now >= p.expires; });
  std::erase_if(channels_, [&](const Channel& c) { return now >= c.expires + quarantine; });
}

}  // namespace orbelune::platform::turn
