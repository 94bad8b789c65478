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
    if (sameUDPAddr(got->source, peer_)) return got;
  }
}

platform::Status restrictedPacketConn::WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) {
  if (!sameUDPAddr(dest, peer_)) return Fail(ErrPeerNotSelected());
  return inner_->WriteTo(data, dest);
}

}  // namespace orbelune::adapter
