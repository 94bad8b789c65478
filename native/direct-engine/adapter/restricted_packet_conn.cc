#include "adapter/restricted_packet_conn.h"

#include <algorithm>
#include <utility>

#include "adapter/errors.h"

namespace orbelune::adapter {

using platform::Fail;
using platform::UDPAddr;

bool sameUDPAddr(const UDPAddr& address, const UDPAddr& peer) {
  if (!address.ip.IsValid() || !peer.ip.IsValid()) return false;
  if (address.port != peer.port) return false;
  return address.ip.Unmap() == peer.ip.Unmap();
}

std::optional<UDPAddr> cloneUDPAddr(const UDPAddr* address) {
  if (address == nullptr) return std::nullopt;
  return *address;
}

platform::Result<platform::ReadResult> restrictedPacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto got = inner_->ReadFrom(buf);
    if (!got) return got;
    if (isForRelay(buf, *got)) return got;
  }
}

platform::Result<size_t> restrictedPacketConn::ReadBatch(std::span<platform::ReadMessage> msgs) {
  for (;;) {
    auto got = inner_->ReadBatch(msgs);
    if (!got) return got;
    size_t kept = 0;
    for (size_t i = 0; i < *got; ++i) {
      if (!isForRelay(msgs[i].buf, msgs[i].result)) continue;
      // The buffer moves with its datagram.
      if (i != kept) std::swap(msgs[i], msgs[kept]);
      ++kept;
    }
    if (kept > 0) return kept;
  }
}

bool restrictedPacketConn::isForRelay(std::span<const uint8_t> buf, platform::ReadResult& r) const {
  if (hooks_.answer && !r.truncated && hooks_.answer(buf.first(r.n), r.source, *inner_)) return false;
  if (sameUDPAddr(r.source, peer_)) return true;
  if (!isPeerFlow(r.source)) return false;
  r.source.port = peer_.port;
  return true;
}

bool restrictedPacketConn::isPeerFlow(const UDPAddr& source) const {
  // Only the selected IP: a flow elsewhere would be another path, not the
  // one the host was told about.
  if (!hooks_.isPeerFlow || !source.ip.IsValid() || source.ip.Unmap() != peer_.ip.Unmap()) return false;
  return hooks_.isPeerFlow(source);
}

platform::Status restrictedPacketConn::WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) {
  if (!sameUDPAddr(dest, peer_)) return Fail(ErrPeerNotSelected());
  return inner_->WriteTo(data, dest);
}

platform::Result<size_t> restrictedPacketConn::WriteBatch(std::span<const platform::WriteMessage> msgs) {
  const size_t count = std::min(msgs.size(), kMaxBatch);
  size_t allowed = 0;
  while (allowed < count && sameUDPAddr(msgs[allowed].dest, peer_)) ++allowed;
  if (allowed == 0 && count > 0) return Fail(ErrPeerNotSelected());
  return inner_->WriteBatch(msgs.first(allowed));
}

}  // namespace orbelune::adapter
