// Decodes a datagram as a STUN message (and as ChannelData); a message that
// decodes must re-encode to one that decodes equal, and every typed reader
// must stay inside the bytes. A Binding success response then goes where the
// engine's STUN discovery takes it: its XOR-MAPPED-ADDRESS becomes a
// server-reflexive candidate only when it is a valid public endpoint.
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
#include "wire/endpoint.h"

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

// As the engine's discovery reads the answer of a STUN server.
void readMappedAddress(const Message& m) {
  if (m.Type() != MessageType{Method::kBinding, Class::kSuccessResponse}) return;
  auto mapped = GetXorAddress(m, kAttrXorMappedAddress);
  if (!mapped) return;
  auto ep = orbelune::wire::normalizeEndpoint(*mapped, orbelune::wire::kEndpointSrflx, "");
  if (!ep) return;
  check(ep->Port == mapped->port && ep->Port != 0);
  const orbelune::wire::Endpoint one[] = {*ep};
  check(orbelune::wire::validateEndpointValues(one).has_value());
  const auto ip = orbelune::platform::IPAddr::Parse(ep->Address);
  check(ip.has_value() && (orbelune::wire::isPublicIPv4(*ip) || orbelune::wire::isGlobalV6(*ip)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)DecodeChannelData(in);

  auto m = Message::Decode(in);
  if (!m) return 0;
  check(IsMessage(in));
  readTyped(*m);
  readMappedAddress(*m);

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
