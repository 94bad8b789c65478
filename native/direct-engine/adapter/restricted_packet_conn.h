// The relay allocation's view of the direct socket: it hears only the
// selected peer (and the peer's proven flows, as the peer) and can send only
// to it. The TURN server's own permission checks come on top; this is the
// line that holds whatever the client asks.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "adapter/peer_hooks.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"

namespace orbelune::adapter {

// True only when both addresses carry an IP, the ports are equal and the
// IPs are equal, an IPv4 address and its IPv4-mapped IPv6 form
// counting as equal (a dual-stack socket reports IPv4 peers mapped).
bool sameUDPAddr(const platform::UDPAddr& address, const platform::UDPAddr& peer);

// A copy of the address, or nothing for nothing.
std::optional<platform::UDPAddr> cloneUDPAddr(const platform::UDPAddr* address);

class restrictedPacketConn final : public platform::PacketConn {
 public:
  restrictedPacketConn(std::shared_ptr<platform::PacketConn> inner, platform::UDPAddr peer, PeerHooks hooks = {})
      : inner_(std::move(inner)), peer_(peer), hooks_(std::move(hooks)) {}

  // The next datagram from the peer. Probe requests the answer hook takes
  // are answered and consumed, whoever sent them. A datagram from another
  // port of the peer's IP that the flow hook knows is returned with the
  // peer's port as its source, so the relay sees one peer. Datagrams from
  // anyone else are dropped without a trace. Read errors come back
  // unchanged.
  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t> buf) override;
  // ErrPeerNotSelected for any destination but the peer; nothing is sent.
  platform::Status WriteTo(std::span<const uint8_t> data, const platform::UDPAddr& dest) override;
  // The same rules a batch at a time. A read keeps what ReadFrom would
  // return, in order, at the front, each with the buffer that holds it,
  // and reads again when nothing of a batch was kept. A write sends up to
  // the first message for anyone but the peer; ErrPeerNotSelected when
  // that is the first.
  platform::Result<size_t> ReadBatch(std::span<platform::ReadMessage> msgs) override;
  platform::Result<size_t> WriteBatch(std::span<const platform::WriteMessage> msgs) override;

  platform::Status SetReadDeadline(std::optional<platform::MonoTime> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  platform::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::Status Close() override { return inner_->Close(); }

  const platform::UDPAddr& Peer() const { return peer_; }

 private:
  bool isPeerFlow(const platform::UDPAddr& source) const;
  // Whether a datagram read into buf is the relay's (with its source made
  // the peer's for a proven flow); false when it was answered or dropped.
  bool isForRelay(std::span<const uint8_t> buf, platform::ReadResult& r) const;

  const std::shared_ptr<platform::PacketConn> inner_;
  const platform::UDPAddr peer_;
  const PeerHooks hooks_;
};

}  // namespace orbelune::adapter
