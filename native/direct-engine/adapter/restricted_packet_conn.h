// The relay allocation's view of the direct socket: it can send only to the
// selected peer, whatever the client asks. What it hears is judged before
// the relay sees it, by the allocation's inbound filter (peerInboundFilter
// in relay_generator.h); the TURN server's permission checks come on top.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"

namespace orbelune::adapter {

// True only when both addresses carry an IP, the ports are equal and the
// IPs are equal, an IPv4 address and its IPv4-mapped IPv6 form
// counting as equal (a dual-stack socket reports IPv4 peers mapped).
bool sameUDPAddr(const platform::UDPAddr& address, const platform::UDPAddr& peer);

class RestrictedPacketConn final : public platform::PacketConn {
 public:
  RestrictedPacketConn(std::shared_ptr<platform::PacketConn> inner, platform::UDPAddr peer)
      : inner_(std::move(inner)), peer_(peer) {}

  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t> buf) override { return inner_->ReadFrom(buf); }
  platform::Result<size_t> ReadBatch(std::span<platform::ReadMessage> msgs) override {
    return inner_->ReadBatch(msgs);
  }
  // ErrPeerNotSelected for any destination but the peer; nothing is sent.
  platform::Status WriteTo(std::span<const uint8_t> data, const platform::UDPAddr& dest) override;
  // Sends up to the first message for anyone but the peer;
  // ErrPeerNotSelected when that is the first.
  platform::Result<size_t> WriteBatch(std::span<const platform::WriteMessage> msgs) override;

  platform::Status SetReadDeadline(std::optional<platform::MonoTime> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  platform::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::Status Close() override { return inner_->Close(); }

 private:
  const std::shared_ptr<platform::PacketConn> inner_;
  const platform::UDPAddr peer_;
};

}  // namespace orbelune::adapter
