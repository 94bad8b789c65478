#include "adapter/restricted_packet_conn.h"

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
    if (hooks_.answer && !got->truncated && hooks_.answer(buf.first(got->n), got->source, *inner_)) continue;
    if (sameUDPAddr(got->source, peer_)) return got;
    if (isPeerFlow(got->source)) {
      got->source.port = peer_.port;
      return got;
    }
  }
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

}  // namespace orbelune::adapter
