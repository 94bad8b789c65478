#include "adapter/relay_generator.h"

#include "adapter/errors.h"
#include "adapter/restricted_packet_conn.h"

namespace orbelune::adapter {

using platform::Fail;
using platform::MutexLock;
using platform::Ok;
using platform::Status;

platform::turn::InboundFilter peerInboundFilter(PeerHooks hooks, platform::UDPAddr peer,
                                                std::shared_ptr<platform::PacketConn> conn) {
  return [hooks = std::move(hooks), peer, conn = std::move(conn)](std::span<const uint8_t> datagram,
                                                                  platform::UDPAddr& source) {
    // Answers go straight to the socket: a request may come from a flow
    // that is not the selected peer.
    if (hooks.answer && hooks.answer(datagram, source, *conn)) return true;
    if (sameUDPAddr(source, peer)) return false;
    // Only the selected IP: a flow elsewhere would be another path, not the
    // one the host was told about.
    if (!hooks.isPeerFlow || !source.ip.IsValid() || source.ip.Unmap() != peer.ip.Unmap() ||
        !hooks.isPeerFlow(platform::UDPAddr{source.ip.Unmap(), source.port})) {
      return true;
    }
    source.port = peer.port;
    return false;
  };
}

bool packetConnFamilyMatches(const platform::PacketConn* socket, std::string_view network) {
  if (socket == nullptr) return false;
  // Plain "udp" leaves the family open; the allocation must name one.
  if (network != "udp4" && network != "udp6") return false;
  const platform::IPAddr ip = socket->LocalAddr().ip;
  if (!ip.IsValid()) return false;
  // A wildcard socket (the session binds one) reaches either family.
  if (ip.IsUnspecified()) return true;
  const bool isIPv4 = ip.Unmap().Is4();
  return network.back() == '4' ? isIPv4 : !isIPv4;
}

void DirectRelayGenerator::setConn(std::shared_ptr<platform::PacketConn> conn) {
  MutexLock lock(mu_);
  conn_ = std::move(conn);
}

Status DirectRelayGenerator::Validate() {
  MutexLock lock(mu_);
  return validateLocked();
}

Status DirectRelayGenerator::validateLocked() const {
  // Everything the one allocation needs must be there.
  if (!conn_ || !peer_.ip.IsValid() || peer_.port == 0 || !advertised_.ip.IsValid() || advertised_.port == 0) {
    return Fail(ErrSelectedConnMissing());
  }
  // The client is told to reach its peer through the advertised address, so
  // it must be one that can be reached.
  if (advertised_.ip.IsUnspecified() || advertised_.ip.IsMulticast()) return Fail(ErrRelayAdvertisementNotUnicast());
  return Ok();
}

platform::Result<platform::turn::RelayAllocation> DirectRelayGenerator::AllocatePacketConn(std::string_view network,
                                                                                          uint16_t) {
  MutexLock lock(mu_);
  if (auto st = validateLocked(); !st) return Fail(st.error());
  if (used_) return Fail(ErrOneAllocationOnly());
  if (!packetConnFamilyMatches(conn_.get(), network)) return Fail(ErrAllocationFamilyMismatch());
  platform::turn::RelayAllocation out;
  out.conn = std::make_shared<RestrictedPacketConn>(conn_, peer_);
  out.relayed = advertised_;
  out.inboundFilter = peerInboundFilter(hooks_, peer_, conn_);
  used_ = true;
  // The relay is the socket's reader from here on.
  if (answerer_) {
    answerer_->Stop();
    answerer_.reset();
  }
  return out;
}

bool DirectRelayGenerator::readvertise(platform::UDPAddr seen) {
  MutexLock lock(mu_);
  // Once granted, the client holds the address it was told.
  if (used_) return false;
  // The address and port the peer sees, in the advertisement's own form: a
  // NAT may map each destination to a new port, and a selected host
  // candidate is seen at the NAT's address. Nothing is ever sent there (the
  // relay writes to the selected peer only); it is what the client is told.
  if (seen.port == 0 || !seen.ip.IsValid() || seen.ip.IsUnspecified()) return false;
  if (seen.ip.Is4() != advertised_.ip.Is4() || seen.ip.Is4In6() != advertised_.ip.Is4In6()) return false;
  advertised_ = seen;
  return true;
}

Status DirectRelayGenerator::answerProbesUntilAllocated() {
  MutexLock lock(mu_);
  if (used_ || !hooks_.answer || answerer_ || !conn_) return Ok();
  auto started = ProbeAnswerer::Start(conn_, peerInboundFilter(hooks_, peer_, conn_));
  if (!started) return Fail(started.error());
  answerer_ = std::move(*started);
  return Ok();
}

void DirectRelayGenerator::stopAnswering() {
  MutexLock lock(mu_);
  if (!answerer_) return;
  answerer_->Stop();
  answerer_.reset();
}

}  // namespace orbelune::adapter
