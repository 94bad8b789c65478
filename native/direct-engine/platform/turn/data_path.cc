// The data path: Send indications and ChannelData from clients out through
// relay sockets (listener thread), and datagrams from peers back as
// ChannelData or Data indications (one relay thread per allocation). No
// heap allocation per datagram and no lock held across a socket call.
#include <array>

#include "platform/random.h"
#include "platform/stun/attributes.h"
#include "platform/stun/channel_data.h"
#include "platform/turn/server_state.h"

namespace orbelune::platform::turn {
namespace {

// Room before the payload for the largest Data indication header: the
// STUN header, XOR-PEER-ADDRESS for IPv6 and the DATA attribute header.
constexpr size_t kPeerAttrV4 = stun::kAttributeHeaderSize + 8;
constexpr size_t kPeerAttrV6 = stun::kAttributeHeaderSize + 20;
constexpr size_t kHeadroom = stun::kHeaderSize + kPeerAttrV6 + stun::kAttributeHeaderSize;
static_assert(kHeadroom >= stun::kChannelDataHeaderSize);

// A relay socket that keeps failing for other reasons than a deadline or
// its closing is given up after this many reads in a row.
constexpr int kMaxReadFailures = 64;

// Transaction IDs for Data indications: a random base per relay and a
// counter, unique without a call to the random source per datagram.
class IndicationIDs {
 public:
  IndicationIDs() { (void)RandomBytes(base_); }
  stun::TransactionID Next() {
    stun::TransactionID id = base_;
    ++counter_;
    for (int i = 0; i < 4; ++i) id[8 + i] ^= static_cast<uint8_t>(counter_ >> (24 - 8 * i));
    return id;
  }

 private:
  stun::TransactionID base_{};
  uint32_t counter_ = 0;
};

}  // namespace

void ServerState::handleSend(const stun::Message& m, const UDPAddr& source, MonoTime now) {
  // RFC 8656 section 11.2: an indication that cannot be relayed as asked
  // is dropped, silently.
  auto a = findAllocation(source);
  if (!a) return;
  for (const stun::Attribute& attr : m) {
    if (stun::IsComprehensionRequired(attr.type) && !isUnderstood(attr.type)) return;
  }
  auto peer = stun::GetXorAddress(m, stun::kAttrXorPeerAddress);
  auto data = stun::Require(m, stun::kAttrData);
  if (!peer || !data) return;
  if (peer->ip.Unmap().Is4() != a->IsIPv4()) return;
  if (!a->IsPermitted(peer->ip, now)) return;
  (void)a->Relay().conn->WriteTo(*data, *peer);
}

void ServerState::handleChannelData(std::span<const uint8_t> data, const UDPAddr& source, MonoTime now) {
  // RFC 8656 section 12.6: data on a channel that is not bound is dropped.
  auto cd = stun::DecodeChannelData(data, maxChannel());
  if (!cd) return;
  auto a = findAllocation(source);
  if (!a) return;
  const auto peer = a->ChannelPeer(cd->channel, now);
  if (!peer) return;
  (void)a->Relay().conn->WriteTo(cd->data, *peer);
}

void ServerState::relayLoop(const std::shared_ptr<Allocation>& a) {
  PacketConn& relay = *a->Relay().conn;
  PacketConn& listener = *config_.listener.conn;
  const InboundFilter& filter = a->Relay().inboundFilter;
  // The payload is read straight into place behind the headroom, and the
  // ChannelData or Data indication header is written in front of it.
  std::vector<uint8_t> buf(kHeadroom + kMaxDatagram + 3);
  const std::span<uint8_t> whole(buf);
  const std::span<uint8_t> payloadRoom = whole.subspan(kHeadroom, kMaxDatagram);
  IndicationIDs ids;
  int failures = 0;

  for (;;) {
    auto rd = relay.ReadFrom(payloadRoom);
    if (!rd) {
      if (Is(rd.error(), ErrConnClosed())) return;
      // Reads block: a deadline left behind by the socket's previous owner
      // is cleared.
      if (Is(rd.error(), ErrReadTimeout()) && relay.SetReadDeadline(std::nullopt)) continue;
      if (++failures < kMaxReadFailures) continue;
      endAllocation(a);
      return;
    }
    failures = 0;
    if (rd->truncated) continue;
    const size_t n = rd->n;
    const std::span<const uint8_t> payload = payloadRoom.first(n);
    if (filter && filter(payload, rd->source)) continue;

    const InboundRoute route = a->Route(rd->source, MonoClock::now());
    if (!route.permitted) continue;

    if (route.channel) {
      // RFC 8656 section 12.7, unpadded on UDP.
      const auto frame = whole.subspan(kHeadroom - stun::kChannelDataHeaderSize, stun::kChannelDataHeaderSize + n);
      stun::WriteChannelDataHeader(frame, *route.channel, static_cast<uint16_t>(n));
      (void)listener.WriteTo(frame, a->Client());
      continue;
    }
    // Section 11.3: a Data indication with XOR-PEER-ADDRESS and DATA.
    const size_t peerAttr = rd->source.ip.Unmap().Is4() ? kPeerAttrV4 : kPeerAttrV6;
    const size_t start = kHeadroom - (stun::kHeaderSize + peerAttr + stun::kAttributeHeaderSize);
    stun::Builder b(whole.subspan(start, kHeadroom - start + stun::Padded(n)),
                    stun::MessageType{stun::Method::kData, stun::Class::kIndication}, ids.Next());
    b.AddXorAddress(stun::kAttrXorPeerAddress, rd->source);
    b.AddReserved(stun::kAttrData, n);  // the payload is already there
    auto msg = b.Finish();
    if (!msg) continue;  // too large for one STUN message
    (void)listener.WriteTo(*msg, a->Client());
  }
}

}  // namespace orbelune::platform::turn
