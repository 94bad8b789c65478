#include "adapter/restricted_packet_conn.h"

#include <algorithm>

#include "adapter/errors.h"

namespace orbelune::adapter {

using platform::Fail;
using platform::UDPAddr;

bool sameUDPAddr(const UDPAddr& address, const UDPAddr& peer) {
  if (!address.ip.IsValid() || !peer.ip.IsValid()) return false;
  if (address.port != peer.port) return false;
  return address.ip.Unmap() == peer.ip.Unmap();
}

platform::Status RestrictedPacketConn::WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) {
  if (!sameUDPAddr(dest, peer_)) return Fail(ErrPeerNotSelected());
  return inner_->WriteTo(data, dest);
}

platform::Result<size_t> RestrictedPacketConn::WriteBatch(std::span<const platform::WriteMessage> msgs) {
  const size_t count = std::min(msgs.size(), kMaxBatch);
  size_t allowed = 0;
  while (allowed < count && sameUDPAddr(msgs[allowed].dest, peer_)) ++allowed;
  if (allowed == 0 && count > 0) return Fail(ErrPeerNotSelected());
  return inner_->WriteBatch(msgs.first(allowed));
}

}  // namespace orbelune::adapter
