// Decodes a datagram as a STUN message (and as ChannelData); a message that
// decodes must re-encode to one that decodes equal, and every typed reader
// must stay inside the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/stun/attributes.h"
#include "platform/stun/builder.h"
#include "platform/stun/channel_data.h"
#include "platform/stun/integrity.h"
#include "platform/stun/message.h"

using namespace orbelune::platform::stun;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void readTyped(const Message& m) {
  for (const Attribute& a : m) {
    (void)DecodeAddress(a.value);
    (void)DecodeXorAddress(a.value, m.ID());
    (void)DecodeErrorCode(a.value);
    (void)DecodeText(a.value, kMaxTextBytes);
    (void)DecodeLifetime(a.value);
    (void)DecodeChannelNumber(a.value);
    (void)DecodeEvenPort(a.value);
    (void)DecodeUnknownAttributes(a.value);
  }
  const uint8_t key[16] = {};
  (void)CheckIntegrity(m, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)DecodeChannelData(in);

  auto m = Message::Decode(in);
  if (!m) return 0;
  check(IsMessage(in));
  readTyped(*m);

  // Re-encode: every attribute as it stands, the FINGERPRINT recomputed.
  std::vector<uint8_t> buf(kMaxMessageSize);
  Builder b(buf, m->Type(), m->ID());
  for (const Attribute& a : *m) {
    if (a.type != kAttrFingerprint) b.Add(a.type, a.value);
  }
  if (m->FingerprintOffset()) b.AddFingerprint();
  auto out = b.Finish();
  check(out.has_value());
  auto again = Message::Decode(*out);
  check(again.has_value());
  check(again->Type() == m->Type() && again->ID() == m->ID());
  auto x = m->begin();
  auto y = again->begin();
  for (; x != m->end() && y != again->end(); ++x, ++y) {
    check(x->type == y->type);
    // The FINGERPRINT also covers the padding, which a receiver ignores and
    // the builder writes as zeros; its value may differ.
    if (x->type == kAttrFingerprint) continue;
    check(std::equal(x->value.begin(), x->value.end(), y->value.begin(), y->value.end()));
  }
  check(x == m->end() && y == again->end());
  return 0;
}
