#include "platform/stun/message.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "platform/stun/attributes.h"
#include "platform/stun/builder.h"
#include "platform/stun/integrity.h"

namespace orbelune::platform::stun {
namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 5769 section 2: the short-term password of the first three vectors.
constexpr std::string_view kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";
constexpr TransactionID kSampleID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 section 2.1: sample request. Its padding is spaces, not zeros.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58,  // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // }
    0xbc, 0x34, 0xd6, 0x86,  // } transaction ID
    0xfa, 0x87, 0xdf, 0xae,  // }
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE, length 16
    0x53, 0x54, 0x55, 0x4e,  // }
    0x20, 0x74, 0x65, 0x73,  // } "STUN test client"
    0x74, 0x20, 0x63, 0x6c,  // }
    0x69, 0x65, 0x6e, 0x74,  // }
    0x00, 0x24, 0x00, 0x04,  // PRIORITY, length 4
    0x6e, 0x00, 0x01, 0xff,  // priority value
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED, length 8
    0x93, 0x2f, 0xf9, 0xb1,  // } tie breaker
    0x51, 0x26, 0x3b, 0x36,  // }
    0x00, 0x06, 0x00, 0x09,  // USERNAME, length 9
    0x65, 0x76, 0x74, 0x6a,  // } "evtj:h6vY"
    0x3a, 0x68, 0x36, 0x76,  // }
    0x59, 0x20, 0x20, 0x20,  // } and 3 bytes of padding
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, length 20
    0x9a, 0xea, 0xa7, 0x0c,  // }
    0xbf, 0xd8, 0xcb, 0x56,  // }
    0x78, 0x1e, 0xf2, 0xb5,  // } HMAC-SHA1
    0xb2, 0xd3, 0xf2, 0x49,  // }
    0xc1, 0xb5, 0x71, 0xa2,  // }
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, length 4
    0xe5, 0x7a, 0x3b, 0xcf,  // CRC-32 XOR 0x5354554e
};

// RFC 5769 section 2.2: sample IPv4 response.
const Bytes kSampleIPv4Response = {
    0x01, 0x01, 0x00, 0x3c,  // Binding success response, length 60
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // }
    0xbc, 0x34, 0xd6, 0x86,  // } transaction ID
    0xfa, 0x87, 0xdf, 0xae,  // }
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, length 11
    0x74, 0x65, 0x73, 0x74,  // }
    0x20, 0x76, 0x65, 0x63,  // } "test vector"
    0x74, 0x6f, 0x72, 0x20,  // } and 1 byte of padding
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, length 8
    0x00, 0x01, 0xa1, 0x47,  // IPv4, port 32853 XOR 0x2112
    0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1 XOR the cookie
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, length 20
    0x2b, 0x91, 0xf5, 0x99,  // }
    0xfd, 0x9e, 0x90, 0xc3,  // }
    0x8c, 0x74, 0x89, 0xf9,  // } HMAC-SHA1
    0x2a, 0xf9, 0xba, 0x53,  // }
    0xf0, 0x6b, 0xe7, 0xd7,  // }
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, length 4
    0xc0, 0x7d, 0x4c, 0x96,  // CRC-32 XOR 0x5354554e
};

// RFC 5769 section 2.3: sample IPv6 response.
const Bytes kSampleIPv6Response = {
    0x01, 0x01, 0x00, 0x48,  // Binding success response, length 72
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // }
    0xbc, 0x34, 0xd6, 0x86,  // } transaction ID
    0xfa, 0x87, 0xdf, 0xae,  // }
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, length 11
    0x74, 0x65, 0x73, 0x74,  // }
    0x20, 0x76, 0x65, 0x63,  // } "test vector"
    0x74, 0x6f, 0x72, 0x20,  // } and 1 byte of padding
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS, length 20
    0x00, 0x02, 0xa1, 0x47,  // IPv6, port 32853 XOR 0x2112
    0x01, 0x13, 0xa9, 0xfa,  // }
    0xa5, 0xd3, 0xf1, 0x79,  // } 2001:db8:1234:5678:11:2233:4455:6677
    0xbc, 0x25, 0xf4, 0xb5,  // } XOR the cookie and transaction ID
    0xbe, 0xd2, 0xb9, 0xd9,  // }
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, length 20
    0xa3, 0x82, 0x95, 0x4e,  // }
    0x4b, 0xe6, 0x7b, 0xf1,  // }
    0x17, 0x84, 0xc9, 0x7c,  // } HMAC-SHA1
    0x82, 0x92, 0xc2, 0x75,  // }
    0xbf, 0xe3, 0xed, 0x41,  // }
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, length 4
    0xc8, 0xfb, 0x0b, 0x4c,  // CRC-32 XOR 0x5354554e
};

// RFC 5769 section 2.4: request with long-term authentication, zero padded.
constexpr std::string_view kLongTermUsername = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
constexpr std::string_view kLongTermNonce = "f//499k954d6OL34oL9FSTvy64sA";
constexpr std::string_view kLongTermRealm = "example.org";
constexpr std::string_view kLongTermPassword = "TheMatrIX";  // after SASLprep
constexpr TransactionID kLongTermID = {0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
const Bytes kLongTermRequest = {
    0x00, 0x01, 0x00, 0x60,  // Binding request, length 96
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0x78, 0xad, 0x34, 0x33,  // }
    0xc6, 0xad, 0x72, 0xc0,  // } transaction ID
    0x29, 0xda, 0x41, 0x2e,  // }
    0x00, 0x06, 0x00, 0x12,  // USERNAME, length 18
    0xe3, 0x83, 0x9e, 0xe3,  // }
    0x83, 0x88, 0xe3, 0x83,  // }
    0xaa, 0xe3, 0x83, 0x83,  // } six katakana in UTF-8
    0xe3, 0x82, 0xaf, 0xe3,  // }
    0x82, 0xb9, 0x00, 0x00,  // } and 2 bytes of padding
    0x00, 0x15, 0x00, 0x1c,  // NONCE, length 28
    0x66, 0x2f, 0x2f, 0x34,  // }
    0x39, 0x39, 0x6b, 0x39,  // }
    0x35, 0x34, 0x64, 0x36,  // }
    0x4f, 0x4c, 0x33, 0x34,  // } "f//499k954d6OL34oL9FSTvy64sA"
    0x6f, 0x4c, 0x39, 0x46,  // }
    0x53, 0x54, 0x76, 0x79,  // }
    0x36, 0x34, 0x73, 0x41,  // }
    0x00, 0x14, 0x00, 0x0b,  // REALM, length 11
    0x65, 0x78, 0x61, 0x6d,  // }
    0x70, 0x6c, 0x65, 0x2e,  // } "example.org"
    0x6f, 0x72, 0x67, 0x00,  // } and 1 byte of padding
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, length 20
    0xf6, 0x70, 0x24, 0x65,  // }
    0x6d, 0xd6, 0x4a, 0x3e,  // }
    0x02, 0xb8, 0xe0, 0x71,  // } HMAC-SHA1
    0x2e, 0x85, 0xc9, 0xa2,  // }
    0x8c, 0xa8, 0x96, 0x66,  // }
};

std::string_view textOf(const Message& m, uint16_t type) {
  auto v = Require(m, type);
  if (!v) return "<missing>";
  auto t = DecodeText(*v, kMaxTextBytes);
  return t ? *t : "<malformed>";
}

TEST(StunRfc5769Test, SampleRequestDecodesWithIntegrityAndFingerprint) {
  auto m = Message::Decode(kSampleRequest);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Type(), (MessageType{Method::kBinding, Class::kRequest}));
  EXPECT_EQ(m->ID(), kSampleID);
  EXPECT_EQ(textOf(*m, kAttrSoftware), "STUN test client");
  EXPECT_EQ(textOf(*m, kAttrUsername), "evtj:h6vY");
  EXPECT_TRUE(m->FingerprintOffset().has_value());
  // Short-term credentials: the key is the password itself.
  EXPECT_TRUE(CheckIntegrity(*m, asBytes(kSamplePassword)));
  EXPECT_FALSE(CheckIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBu")));
  // Attributes come out in wire order, the unknown ICE ones included.
  std::vector<uint16_t> types;
  for (const Attribute& a : *m) types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{kAttrSoftware, 0x0024, 0x8029, kAttrUsername, kAttrMessageIntegrity,
                                          kAttrFingerprint}));
}

TEST(StunRfc5769Test, ResponsesCarryTheMappedAddress) {
  struct Case {
    const char* name;
    const Bytes& bytes;
    const char* mapped;
  };
  const Case cases[] = {
      {"IPv4", kSampleIPv4Response, "192.0.2.1:32853"},
      {"IPv6", kSampleIPv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Decode(c.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->Type(), (MessageType{Method::kBinding, Class::kSuccessResponse}));
    EXPECT_EQ(textOf(*m, kAttrSoftware), "test vector");
    auto mapped = GetXorAddress(*m, kAttrXorMappedAddress);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->String(), c.mapped);
    EXPECT_TRUE(CheckIntegrity(*m, asBytes(kSamplePassword)));
  }
}

TEST(StunRfc5769Test, LongTermRequestVerifiesAndIsRebuiltByteForByte) {
  const LongTermKey key = MakeLongTermKey(kLongTermUsername, kLongTermRealm, kLongTermPassword);
  auto m = Message::Decode(kLongTermRequest);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->ID(), kLongTermID);
  EXPECT_EQ(textOf(*m, kAttrUsername), kLongTermUsername);
  EXPECT_EQ(textOf(*m, kAttrNonce), kLongTermNonce);
  EXPECT_EQ(textOf(*m, kAttrRealm), kLongTermRealm);
  EXPECT_FALSE(m->FingerprintOffset().has_value());
  EXPECT_TRUE(CheckIntegrity(*m, key));
  EXPECT_FALSE(CheckIntegrity(*m, MakeLongTermKey(kLongTermUsername, kLongTermRealm, "TheMatrix")));

  Bytes buf(kMaxMessageSize);
  Builder b(buf, MessageType{Method::kBinding, Class::kRequest}, kLongTermID);
  b.AddText(kAttrUsername, kLongTermUsername);
  b.AddText(kAttrNonce, kLongTermNonce);
  b.AddText(kAttrRealm, kLongTermRealm);
  b.AddIntegrity(key);
  auto out = b.Finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(out->begin(), out->end()), kLongTermRequest);
}

TEST(StunMessageTypeTest, EncodesClassBitsBetweenMethodBits) {
  struct Case {
    MessageType type;
    uint16_t wire;
  };
  const Case cases[] = {
      {{Method::kBinding, Class::kRequest}, 0x0001},
      {{Method::kBinding, Class::kSuccessResponse}, 0x0101},
      {{Method::kBinding, Class::kErrorResponse}, 0x0111},
      {{Method::kAllocate, Class::kRequest}, 0x0003},
      {{Method::kAllocate, Class::kSuccessResponse}, 0x0103},
      {{Method::kAllocate, Class::kErrorResponse}, 0x0113},
      {{Method::kRefresh, Class::kRequest}, 0x0004},
      {{Method::kSend, Class::kIndication}, 0x0016},
      {{Method::kData, Class::kIndication}, 0x0017},
      {{Method::kCreatePermission, Class::kRequest}, 0x0008},
      {{Method::kChannelBind, Class::kSuccessResponse}, 0x0109},
      {{static_cast<Method>(0xFFF), Class::kErrorResponse}, 0x3FFF},
      {{static_cast<Method>(0x080), Class::kRequest}, 0x0200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.Encode(), c.wire) << std::hex << c.wire;
    EXPECT_EQ(MessageType::Decode(c.wire), c.type) << std::hex << c.wire;
  }
}

// A message with the given header fields and attribute bytes.
Bytes message(std::initializer_list<uint8_t> attributes, uint16_t type = 0x0001) {
  Bytes out = {
      static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0,  // type, length
      0x21, 0x12, 0xa4, 0x42,                                              // magic cookie
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                               // transaction ID
  };
  out.insert(out.end(), attributes.begin(), attributes.end());
  WriteU16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize));
  return out;
}

// The same, ended by a correct FINGERPRINT.
Bytes withFingerprint(Bytes m) {
  const size_t at = m.size();
  m.insert(m.end(), {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0});
  WriteU16(m, 2, static_cast<uint16_t>(m.size() - kHeaderSize));
  WriteU32(m, at + 4, ComputeFingerprint(std::span(m).first(at)));
  return m;
}

Bytes edited(Bytes m, size_t at, uint8_t value) {
  m[at] = value;
  return m;
}

#define MI_VALUE 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

// Every refused input goes through this one helper.
void expectRefused(const char* name, const Bytes& bytes, const Error& want) {
  auto m = Message::Decode(bytes);
  ASSERT_FALSE(m.has_value()) << name;
  EXPECT_EQ(m.error(), want) << name << ": " << m.error().Message();
}

TEST(StunDecodeTest, RefusesMalformedInput) {
  const Bytes good = message({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0});
  ASSERT_TRUE(Message::Decode(good).has_value());
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0, 0, 0, 0});

  struct Case {
    const char* name;
    Bytes bytes;
    const Error& want;
  };
  const Case cases[] = {
      {"empty", {}, ErrNotStun()},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), ErrNotStun()},
      {"leading bits 10", edited(good, 0, 0x80), ErrNotStun()},
      {"leading bits 01 (ChannelData)", edited(good, 0, 0x40), ErrNotStun()},
      {"wrong magic cookie", edited(good, 7, 0x43), ErrNotStun()},
      {"length not a multiple of 4", edited(good, 3, 0x07), ErrNotStun()},
      {"length beyond the datagram", edited(good, 3, 0x0c), ErrNotStun()},
      {"bytes beyond the length", trailing, ErrNotStun()},
      {"value runs past the end", message({0x80, 0x22, 0x00, 0x08, 'a', 'b', 'c', 'd'}), ErrMalformedAttribute()},
      {"padding runs past the end", message({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'}), ErrMalformedAttribute()},
      {"length 0xffff", message({0x80, 0x22, 0xff, 0xff, 'a', 'b', 'c', 'd'}), ErrMalformedAttribute()},
      {"second attribute runs past the end",
       message({0x80, 0x22, 0x00, 0x00, 0x00, 0x06, 0x00, 0x04}), ErrMalformedAttribute()},
      {"MESSAGE-INTEGRITY of 16 bytes",
       message({0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedAttribute()},
      {"FINGERPRINT of 8 bytes", message({0x80, 0x28, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedAttribute()},
      {"MESSAGE-INTEGRITY-SHA256 of 12 bytes",
       message({0x00, 0x1c, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedAttribute()},
      {"USERNAME after MESSAGE-INTEGRITY",
       message({0x00, 0x08, 0x00, 0x14, MI_VALUE, 0x00, 0x06, 0x00, 0x01, 'u', 0, 0, 0}), ErrAttributeAfterIntegrity()},
      {"two MESSAGE-INTEGRITY",
       message({0x00, 0x08, 0x00, 0x14, MI_VALUE, 0x00, 0x08, 0x00, 0x14, MI_VALUE}), ErrAttributeAfterIntegrity()},
      {"SOFTWARE after MESSAGE-INTEGRITY-SHA256",
       message({0x00, 0x1c, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x22, 0, 0}),
       ErrAttributeAfterIntegrity()},
      {"attribute after FINGERPRINT",
       [] {
         Bytes m = withFingerprint(message({}));
         m.insert(m.end(), {0x80, 0x22, 0x00, 0x00});
         WriteU16(m, 2, static_cast<uint16_t>(m.size() - kHeaderSize));
         return m;
       }(),
       ErrAttributeAfterFingerprint()},
      {"wrong FINGERPRINT", edited(withFingerprint(good), good.size() + 7, 0), ErrFingerprintMismatch()},
  };
  for (const Case& c : cases) expectRefused(c.name, c.bytes, c.want);
}

TEST(StunDecodeTest, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"header only", message({})},
      {"empty value", message({0x80, 0x22, 0x00, 0x00})},
      {"nonzero padding", message({0x80, 0x22, 0x00, 0x01, 'a', 0xff, 0xff, 0xff})},
      {"correct FINGERPRINT", withFingerprint(message({0x80, 0x22, 0x00, 0x01, 'a', 0, 0, 0}))},
      {"MESSAGE-INTEGRITY then FINGERPRINT", withFingerprint(message({0x00, 0x08, 0x00, 0x14, MI_VALUE}))},
      {"both integrity attributes",
       message({0x00, 0x08, 0x00, 0x14, MI_VALUE, 0x00, 0x1c, 0x00, 0x20, MI_VALUE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown method and class", message({}, 0x3fef)},
  };
  for (const Case& c : cases) {
    auto m = Message::Decode(c.bytes);
    EXPECT_TRUE(m.has_value()) << c.name << ": " << m.error().Message();
    EXPECT_TRUE(IsMessage(c.bytes)) << c.name;
  }
}

TEST(StunDecodeTest, FindReturnsTheFirstOccurrence) {
  const Bytes m = message({0x00, 0x0d, 0x00, 0x04, 0, 0, 0, 1, 0x00, 0x0d, 0x00, 0x04, 0, 0, 0, 2});
  auto d = Message::Decode(m);
  ASSERT_TRUE(d.has_value());
  auto v = Require(*d, kAttrLifetime);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(DecodeLifetime(*v).value(), 1u);
  EXPECT_FALSE(d->Has(kAttrRealm));
  EXPECT_EQ(Require(*d, kAttrRealm).error(), ErrAttributeMissing());
}

}  // namespace
}  // namespace orbelune::platform::stun
