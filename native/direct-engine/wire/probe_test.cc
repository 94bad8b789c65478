#include "wire/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orbelune::wire {
namespace {

using platform::Error;

constexpr int64_t kNow = 1'700'000'000'000;

std::vector<uint8_t> capability(uint8_t fill = 0xa5) { return std::vector<uint8_t>(kCapabilitySize, fill); }

Probe validProbe() {
  Probe p;
  p.Kind = kProbeRequest;
  p.LocalIndex = 3;
  p.RemoteIndex = 15;
  p.Generation = 0x0102030405060708;
  p.ExpiresAt = kNow + 60'000;
  for (size_t i = 0; i < p.Nonce.size(); ++i) p.Nonce[i] = static_cast<uint8_t>(0x10 + i);
  for (size_t i = 0; i < p.Capability.size(); ++i) p.Capability[i] = static_cast<uint8_t>(0x80 + i);
  return p;
}

std::vector<uint8_t> encode(const Probe& p) {
  auto bytes = p.MarshalBinary(kNow);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

TEST(Probe, WireLayout) {
  const std::vector<uint8_t> want = {
      'O', 'B', 'D', 'P',                              // magic
      0x01,                                            // version
      0x01,                                            // kind: request
      0x03,                                            // local index
      0x0f,                                            // remote index
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // generation
      0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe6, 0x52, 0x60,  // expiry: kNow + 60000 ms
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // nonce
      0x18, 0x19, 0x1a, 0x1b,                          //
      0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,  // capability
      0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,  //
      0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,  //
      0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,  //
  };
  ASSERT_EQ(want.size(), kProbeSize);
  EXPECT_EQ(encode(validProbe()), want);
}

TEST(Probe, RoundTrip) {
  Probe reply = validProbe();
  reply.Kind = kProbeReply;
  reply.LocalIndex = 0;
  reply.ExpiresAt = kNow + 120'000;
  for (const Probe& p : {validProbe(), reply}) {
    const auto bytes = encode(p);
    const auto got = DecodeProbe(bytes, kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p);
  }
  // A negative expiry travels as two's complement.
  Probe old = validProbe();
  old.ExpiresAt = -5;
  const auto neg = old.MarshalBinary(-10);
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ((*neg)[23], 0xfb);
  const auto got = DecodeProbe(*neg, -10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, old);
}

// Applies one change to the encoding of validProbe().
using Mutation = void (*)(std::vector<uint8_t>&);

TEST(DecodeProbe, ChecksInOrder) {
  const struct {
    const char* name;
    Mutation mutate;
    const Error* want;
  } cases[] = {
      {"129 bytes of anything", [](auto& b) { b.assign(129, 0); }, &ErrOversizedProbe()},
      {"129 bytes valid prefix", [](auto& b) { b.resize(129, 0); }, &ErrOversizedProbe()},
      {"128 bytes", [](auto& b) { b.resize(128, 0); }, &ErrMalformedProbe()},
      {"69 bytes", [](auto& b) { b.push_back(0); }, &ErrMalformedProbe()},
      {"67 bytes", [](auto& b) { b.pop_back(); }, &ErrMalformedProbe()},
      {"empty", [](auto& b) { b.clear(); }, &ErrMalformedProbe()},
      {"magic lower case", [](auto& b) { b[0] = 'o'; }, &ErrMalformedProbe()},
      {"magic last byte", [](auto& b) { b[3] = 'Q'; }, &ErrMalformedProbe()},
      {"version 2", [](auto& b) { b[4] = 2; }, &ErrMalformedProbe()},
      {"version 0 and kind 0", [](auto& b) { b[4] = 0; b[5] = 0; }, &ErrMalformedProbe()},
      {"kind 0", [](auto& b) { b[5] = 0; }, &ErrInvalidProbeKind()},
      {"kind 3", [](auto& b) { b[5] = 3; }, &ErrInvalidProbeKind()},
      {"kind 3 and stale", [](auto& b) { b[5] = 3; std::fill(b.begin() + 8, b.begin() + 16, 0); },
       &ErrInvalidProbeKind()},
      {"local index 16", [](auto& b) { b[6] = 16; }, &ErrStaleOrOverlongProbe()},
      {"remote index 255", [](auto& b) { b[7] = 255; }, &ErrStaleOrOverlongProbe()},
      {"generation 0", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); }, &ErrStaleOrOverlongProbe()},
      {"stale before empty capability",
       [](auto& b) { b[6] = 16; std::fill(b.begin() + 24, b.end(), 0); }, &ErrStaleOrOverlongProbe()},
      {"capability and nonce zero", [](auto& b) { std::fill(b.begin() + 24, b.end(), 0); }, &ErrEmptyCapability()},
      {"capability zero", [](auto& b) { std::fill(b.begin() + 36, b.end(), 0); }, &ErrEmptyCapability()},
      {"nonce zero", [](auto& b) { std::fill(b.begin() + 24, b.begin() + 36, 0); }, &ErrEmptyNonce()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode(validProbe());
    c.mutate(bytes);
    const auto got = DecodeProbe(bytes, kNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *c.want);
  }
}

TEST(DecodeProbe, ExpiryWindow) {
  const struct {
    int64_t expiresAt;
    int64_t now;
    bool ok;
  } cases[] = {
      {kNow, kNow, false},                        // equal to now: stale
      {kNow - 1, kNow, false},                    // past
      {kNow + 1, kNow, true},                     //
      {kNow + 120'000, kNow, true},               // exactly the horizon
      {kNow + 120'001, kNow, false},              // one millisecond beyond
      {INT64_MAX, kNow, false},                   // far future
      {INT64_MAX, INT64_MIN, false},              // difference beyond 64 bits signed
      {INT64_MIN + 120'000, INT64_MIN, true},     // low end of the clock
      {INT64_MAX, INT64_MAX - 120'000, true},     // high end of the clock
      {INT64_MIN, INT64_MAX, false},              //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expiresAt << " at " << c.now);
    auto bytes = encode(validProbe());
    const auto expiry = static_cast<uint64_t>(c.expiresAt);
    for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<uint8_t>(expiry >> (56 - 8 * i));
    const auto got = DecodeProbe(bytes, c.now);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error(), ErrStaleOrOverlongProbe());
    }
  }
}

TEST(MarshalBinary, Checks) {
  const struct {
    const char* name;
    void (*mutate)(Probe&);
    const Error* want;  // nullptr: encodes
  } cases[] = {
      {"kind 0", [](Probe& p) { p.Kind = 0; }, &ErrInvalidProbeKind()},
      {"kind 3 before generation", [](Probe& p) { p.Kind = 3; p.Generation = 0; }, &ErrInvalidProbeKind()},
      {"generation 0", [](Probe& p) { p.Generation = 0; }, &ErrInvalidProbeGenerationOrExpiry()},
      {"expiry equals now", [](Probe& p) { p.ExpiresAt = kNow; }, &ErrInvalidProbeGenerationOrExpiry()},
      {"reply expired", [](Probe& p) { p.Kind = kProbeReply; p.ExpiresAt = kNow - 1; },
       &ErrInvalidProbeGenerationOrExpiry()},
      {"local index 16", [](Probe& p) { p.LocalIndex = 16; }, &ErrInvalidProbeGenerationOrExpiry()},
      {"remote index 16", [](Probe& p) { p.RemoteIndex = 16; }, &ErrInvalidProbeGenerationOrExpiry()},
      // The encoder leaves the nonce, the capability and the horizon to the receiver.
      {"zero nonce", [](Probe& p) { p.Nonce.fill(0); }, nullptr},
      {"zero capability", [](Probe& p) { p.Capability.fill(0); }, nullptr},
      {"beyond horizon", [](Probe& p) { p.ExpiresAt = kNow + 3'600'000; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = validProbe();
    c.mutate(p);
    const auto got = p.MarshalBinary(kNow);
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    }
  }
}

TEST(NewProbe, FillsFieldsAndNonce) {
  const auto cap = capability();
  const auto a = newProbe(kProbeRequest, 7, kNow + 1000, cap);
  const auto b = newProbe(kProbeRequest, 7, kNow + 1000, cap);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Kind, kProbeRequest);
  EXPECT_EQ(a->Generation, 7u);
  EXPECT_EQ(a->ExpiresAt, kNow + 1000);
  EXPECT_EQ(a->LocalIndex, 0);
  EXPECT_EQ(a->RemoteIndex, 0);
  EXPECT_TRUE(std::equal(cap.begin(), cap.end(), a->Capability.begin()));
  EXPECT_NE(a->Nonce, b->Nonce);  // 96 random bits
  EXPECT_TRUE(DecodeProbe(encode(*a), kNow).has_value());

  for (size_t size : {0, 31, 33, 64}) {
    const auto bad = newProbe(kProbeRequest, 7, kNow + 1000, std::vector<uint8_t>(size, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), ErrCapabilitySize());
  }
}

TEST(Probe, MessagesAreTheSystemTexts) {
  const std::pair<const Error*, const char*> texts[] = {
      {&ErrCapabilitySize(), "native-direct: capability must be 256 bits"},
      {&ErrInvalidProbeKind(), "native-direct: invalid probe kind"},
      {&ErrInvalidProbeGenerationOrExpiry(), "native-direct: invalid probe generation or expiry"},
      {&ErrOversizedProbe(), "native-direct: oversized probe"},
      {&ErrMalformedProbe(), "native-direct: malformed probe"},
      {&ErrStaleOrOverlongProbe(), "native-direct: stale or overlong probe"},
      {&ErrEmptyCapability(), "native-direct: empty capability"},
      {&ErrEmptyNonce(), "native-direct: empty nonce"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err->Message(), text);
}

}  // namespace
}  // namespace orbelune::wire
