// The data path: Send indications and ChannelData from clients out through
// relay sockets (listener thread), and datagrams from peers back as
// ChannelData or Data indications (one relay thread per allocation). Both
// directions go a batch at a time: one read for up to kMaxBatch datagrams,
// one clock reading, one allocation lock per run, one batch write per
// destination socket. No heap allocation per datagram and no lock held
// across a socket call.
#include <array>
#include <utility>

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
// One slot of a relay's batch: the headroom, the payload and the padding
// of the DATA attribute, rounded to a cache line.
constexpr size_t kRelaySlot = (kHeadroom + kMaxDatagram + 3 + 63) / 64 * 64;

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

// Sends every message that can be sent, in order. One that cannot is
// dropped, as a relay drops what it cannot deliver, and the rest still go;
// a closed socket ends it.
void writeAll(PacketConn& conn, std::span<const WriteMessage> msgs) {
  while (!msgs.empty()) {
    auto sent = conn.WriteBatch(msgs);
    if (!sent && Is(sent.error(), ErrConnClosed())) return;
    msgs = msgs.subspan(sent && *sent > 0 ? *sent : 1);
  }
}

// The datagram of m as its client gets it, built in the headroom in front
// of the payload: ChannelData on the peer's channel (RFC 8656 section
// 12.7, unpadded on UDP), else a Data indication with XOR-PEER-ADDRESS and
// DATA (section 11.3). Empty when it would not fit one STUN message.
std::span<const uint8_t> frameForClient(const ReadMessage& m, const InboundRoute& route, IndicationIDs& ids) {
  const size_t n = m.result.n;
  uint8_t* const payload = m.buf.data();
  if (route.channel) {
    const std::span<uint8_t> frame(payload - stun::kChannelDataHeaderSize, stun::kChannelDataHeaderSize + n);
    stun::WriteChannelDataHeader(frame, *route.channel, static_cast<uint16_t>(n));
    return frame;
  }
  const size_t peerAttr = m.result.source.ip.Unmap().Is4() ? kPeerAttrV4 : kPeerAttrV6;
  const size_t header = stun::kHeaderSize + peerAttr + stun::kAttributeHeaderSize;
  stun::Builder b(std::span<uint8_t>(payload - header, header + stun::Padded(n)),
                  stun::MessageType{stun::Method::kData, stun::Class::kIndication}, ids.Next());
  b.AddXorAddress(stun::kAttrXorPeerAddress, m.result.source);
  b.AddReserved(stun::kAttrData, n);  // the payload is already there
  auto msg = b.Finish();
  return msg ? *msg : std::span<const uint8_t>();
}

}  // namespace

void ServerState::queueSend(const stun::Message& m, const UDPAddr& source, MonoTime now) {
  // RFC 8656 section 11.2: an indication that cannot be relayed as asked
  // is dropped, silently; the permission is checked with its run.
  for (const stun::Attribute& attr : m) {
    if (stun::IsComprehensionRequired(attr.type) && !isUnderstood(attr.type)) return;
  }
  auto peer = stun::GetXorAddress(m, stun::kAttrXorPeerAddress);
  auto data = stun::Require(m, stun::kAttrData);
  if (!peer || !data) return;
  queueOutbound(Outbound{*data, *peer, 0}, source, now);
}

void ServerState::queueChannelData(std::span<const uint8_t> data, const UDPAddr& source, MonoTime now) {
  // RFC 8656 section 12.6: data on a channel that is not bound is dropped;
  // the binding is checked with its run.
  auto cd = stun::DecodeChannelData(data, maxChannel());
  if (!cd) return;
  queueOutbound(Outbound{cd->data, {}, cd->channel}, source, now);
}

void ServerState::queueOutbound(const Outbound& o, const UDPAddr& source, MonoTime now) {
  if (runLength_ > 0 && (source != runClient_ || runLength_ == run_.size())) flushOutbound(now);
  runClient_ = source;
  run_[runLength_++] = o;
}

void ServerState::flushOutbound(MonoTime now) {
  if (runLength_ == 0) return;
  const std::span<const Outbound> run(run_.data(), runLength_);
  runLength_ = 0;
  auto a = findAllocation(runClient_);
  if (!a) return;
  const size_t n = a->RouteOutbound(run, now, runOut_);
  writeAll(*a->Relay().conn, std::span(runOut_).first(n));
}

void ServerState::relayLoop(const std::shared_ptr<Allocation>& a) {
  PacketConn& relay = *a->Relay().conn;
  PacketConn& listener = *config_.listener.conn;
  const InboundFilter& filter = a->Relay().inboundFilter;
  // Each payload is read straight into place behind its slot's headroom,
  // and the ChannelData or Data indication header is written in front of
  // it. Slots are touched only as far as datagrams fill them.
  const auto slots = std::make_unique_for_overwrite<uint8_t[]>(kMaxBatch * kRelaySlot);
  std::array<ReadMessage, kMaxBatch> msgs;
  for (size_t i = 0; i < kMaxBatch; ++i) msgs[i].buf = std::span(&slots[i * kRelaySlot + kHeadroom], kMaxDatagram);
  std::array<InboundRoute, kMaxBatch> routes;
  std::array<WriteMessage, kMaxBatch> out;
  IndicationIDs ids;
  int failures = 0;

  for (;;) {
    auto got = relay.ReadBatch(msgs);
    if (!got) {
      if (Is(got.error(), ErrConnClosed())) return;
      // Reads block: a deadline left behind by the socket's previous owner
      // is cleared.
      if (Is(got.error(), ErrReadTimeout()) && relay.SetReadDeadline(std::nullopt)) continue;
      if (++failures < kMaxReadFailures) continue;
      endAllocation(a);
      return;
    }
    failures = 0;
    const MonoTime now = MonoClock::now();
    // The filter sees every datagram that fit, before any permission
    // check. What it consumed and what did not fit drop out; the rest move
    // to the front, each with its buffer (every slot has the headroom).
    size_t kept = 0;
    for (size_t i = 0; i < *got; ++i) {
      ReadResult& r = msgs[i].result;
      if (r.truncated) continue;
      if (filter && filter(msgs[i].buf.first(r.n), r.source)) continue;
      if (i != kept) std::swap(msgs[i], msgs[kept]);
      ++kept;
    }
    a->RouteInbound(std::span(msgs).first(kept), now, routes);
    size_t n = 0;
    for (size_t i = 0; i < kept; ++i) {
      if (!routes[i].permitted) continue;
      const std::span<const uint8_t> frame = frameForClient(msgs[i], routes[i], ids);
      if (!frame.empty()) out[n++] = WriteMessage{frame, a->Client()};
    }
    writeAll(listener, std::span(out).first(n));
  }
}

}  // namespace orbelune::platform::turn
