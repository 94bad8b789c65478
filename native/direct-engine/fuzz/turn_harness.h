// What the TURN fuzz targets share: an input cut into records of
// [kind][length, 2 bytes big-endian][bytes], clients on an in-memory network
// that keep the server's nonce and their relayed address, and the re-signing
// of a client's signed messages so that the fuzzer gets past
// authentication: a STUN message that carries MESSAGE-INTEGRITY has its
// NONCE replaced by the last one the server gave that client and its
// integrity (and FINGERPRINT, if it has one) recomputed with the fixed
// credential's key. The USERNAME and REALM stay as the input has them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/netaddr.h"
#include "platform/stun/attributes.h"
#include "platform/stun/builder.h"
#include "platform/stun/integrity.h"
#include "platform/stun/message.h"
#include "testing/memory_packet_conn.h"

namespace orbelune::fuzzing {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline platform::UDPAddr addr(const char* text) { return platform::UDPAddr::Parse(text).value(); }

struct Record {
  uint8_t kind;
  std::span<const uint8_t> body;
};

// Calls f for each record; a last record shorter than its length takes what
// is left.
inline void forEachRecord(const uint8_t* data, size_t size, const std::function<void(const Record&)>& f) {
  size_t at = 0;
  while (size - at >= 3) {
    const size_t len = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    f(Record{data[at], std::span<const uint8_t>(data + at + 3, len)});
    at += 3 + len;
  }
}

inline constexpr uint8_t kBurst = 0x80;

// The sockets held while a burst queues its datagrams.
class Batches {
 public:
  void hold(const std::shared_ptr<testing::MemoryPacketConn>& conn) {
    if (std::find(held_.begin(), held_.end(), conn) != held_.end()) return;
    conn->Hold();
    held_.push_back(conn);
  }
  void release() {
    for (const auto& conn : held_) conn->Release();
    held_.clear();
  }

 private:
  std::vector<std::shared_ptr<testing::MemoryPacketConn>> held_;
};

struct Client {
  std::shared_ptr<testing::MemoryPacketConn> conn;
  std::string nonce;                          // the last one the server gave
  std::optional<platform::UDPAddr> relayed;  // from its last successful Allocate
};

// Reads everything queued at the socket; calls f with each datagram.
inline void drainConn(testing::MemoryPacketConn& conn,
                      const std::function<void(std::span<const uint8_t>, const platform::UDPAddr&)>& f) {
  std::vector<uint8_t> buf(65536);
  (void)conn.SetReadDeadline(platform::MonoClock::now());
  for (;;) {
    auto rd = conn.ReadFrom(buf);
    if (!rd) break;
    f(std::span<const uint8_t>(buf).first(rd->n), rd->source);
  }
  (void)conn.SetReadDeadline(std::nullopt);
}

// Reads what the server sent the client; keeps nonces and relayed addresses.
// f, when given, sees each decoded STUN message too.
inline void drain(Client& c, const std::function<void(const platform::stun::Message&)>& f = nullptr) {
  drainConn(*c.conn, [&](std::span<const uint8_t> datagram, const platform::UDPAddr&) {
    auto m = platform::stun::Message::Decode(datagram);
    if (!m) return;
    if (auto nonce = platform::stun::Require(*m, platform::stun::kAttrNonce)) c.nonce.assign(nonce->begin(), nonce->end());
    if (auto relayed = platform::stun::GetXorAddress(*m, platform::stun::kAttrXorRelayedAddress)) c.relayed = *relayed;
    if (f) f(*m);
  });
}

// The datagram as the client would sign it with `key`, when it is a signed
// message; otherwise unchanged.
inline std::vector<uint8_t> resign(std::span<const uint8_t> datagram, const Client& c,
                                   const platform::stun::LongTermKey& key) {
  namespace stun = platform::stun;
  std::vector<uint8_t> in(datagram.begin(), datagram.end());
  auto m = stun::Message::Decode(in);
  if (!m || !m->IntegrityOffset()) return in;
  std::vector<uint8_t> out(stun::kMaxMessageSize);
  stun::Builder b(out, m->Type(), m->ID());
  for (const stun::Attribute& a : *m) {
    if (a.offset >= *m->IntegrityOffset()) break;
    if (a.type == stun::kAttrNonce && !c.nonce.empty()) {
      b.AddText(stun::kAttrNonce, c.nonce);
    } else {
      b.Add(a.type, a.value);
    }
  }
  b.AddIntegrity(key);
  if (m->FingerprintOffset()) b.AddFingerprint();
  auto msg = b.Finish();
  if (!msg) return in;
  return std::vector<uint8_t>(msg->begin(), msg->end());
}

// Waits until the socket's reader has handled everything queued (or the
// socket closed); false after 10 s, which a fuzz run treats as a hang.
inline bool idle(testing::MemoryPacketConn& c) {
  return c.WaitIdle(platform::MonoClock::now() + std::chrono::seconds(10));
}

}  // namespace orbelune::fuzzing
