#include "platform/stun/attributes.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/stun/builder.h"
#include "platform/stun/channel_data.h"
#include "platform/stun/integrity.h"

namespace orbelune::platform::stun {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr TransactionID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

UDPAddr addr(const char* text) { return UDPAddr::Parse(text).value(); }

TEST(StunAddressTest, XorAddressesRoundTripInBothFamilies) {
  struct Case {
    const char* in;
    const char* out;  // as decoded: an IPv4-mapped address goes out as IPv4
    size_t valueSize;
  };
  const Case cases[] = {
      {"192.0.2.1:32853", "192.0.2.1:32853", 8},
      {"[2001:db8::1]:1", "[2001:db8::1]:1", 20},
      {"[::ffff:198.51.100.7]:65535", "198.51.100.7:65535", 8},
      {"0.0.0.0:0", "0.0.0.0:0", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes buf(256);
    Builder b(buf, MessageType{Method::kAllocate, Class::kSuccessResponse}, kID);
    b.AddXorAddress(kAttrXorRelayedAddress, addr(c.in));
    b.AddAddress(kAttrMappedAddress, addr(c.in));
    auto out = b.Finish();
    ASSERT_TRUE(out.has_value());
    auto m = Message::Decode(*out);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Find(kAttrXorRelayedAddress)->value.size(), c.valueSize);
    EXPECT_EQ(GetXorAddress(*m, kAttrXorRelayedAddress).value().String(), c.out);
    EXPECT_EQ(DecodeAddress(m->Find(kAttrMappedAddress)->value).value().String(), c.out);
  }
}

TEST(StunAddressTest, RefusesMalformedAddressValues) {
  const Bytes cases[] = {
      {},                                               // empty
      {0, 1, 0, 1},                                     // no address bytes
      {0, 1, 0, 1, 1, 2, 3},                            // 3 address bytes
      {0, 1, 0, 1, 1, 2, 3, 4, 5},                      // 5 address bytes
      {0, 2, 0, 1, 1, 2, 3, 4},                         // IPv6 with 4 bytes
      {0, 3, 0, 1, 1, 2, 3, 4},                         // unknown family
      {0, 0, 0, 1, 1, 2, 3, 4},                         // family 0
  };
  for (const Bytes& v : cases) {
    EXPECT_EQ(DecodeAddress(v).error(), ErrMalformedAttribute()) << v.size();
    EXPECT_EQ(DecodeXorAddress(v, kID).error(), ErrMalformedAttribute()) << v.size();
  }
}

TEST(StunAttributeTest, ScalarValuesRoundTripAndRefuseWrongSizes) {
  Bytes buf(256);
  Builder b(buf, MessageType{Method::kAllocate, Class::kRequest}, kID);
  b.AddUint32(kAttrLifetime, 600);
  b.AddRequestedTransport(kProtocolUDP);
  b.AddAddressFamily(kAttrRequestedAddressFamily, kFamilyIPv6);
  b.AddChannelNumber(0x4001);
  b.Add(kAttrEvenPort, Bytes{0x80});
  const uint16_t unknown[] = {0x0077, 0x7fff};
  b.AddUnknownAttributes(unknown);
  auto out = b.Finish();
  ASSERT_TRUE(out.has_value());
  auto m = Message::Decode(*out);
  ASSERT_TRUE(m.has_value());
  auto value = [&](uint16_t type) { return m->Find(type)->value; };
  EXPECT_EQ(DecodeLifetime(value(kAttrLifetime)).value(), 600u);
  EXPECT_EQ(DecodeRequestedTransport(value(kAttrRequestedTransport)).value(), kProtocolUDP);
  EXPECT_EQ(DecodeAddressFamily(value(kAttrRequestedAddressFamily)).value(), kFamilyIPv6);
  EXPECT_EQ(DecodeChannelNumber(value(kAttrChannelNumber)).value(), 0x4001);
  EXPECT_TRUE(DecodeEvenPort(value(kAttrEvenPort)).value());
  EXPECT_EQ(DecodeUnknownAttributes(value(kAttrUnknownAttributes)).value(), (std::vector<uint16_t>{0x0077, 0x7fff}));

  const Bytes three = {0, 0, 0};
  EXPECT_EQ(DecodeLifetime(three).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeRequestedTransport(three).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeAddressFamily(three).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeChannelNumber(three).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeEvenPort(three).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeUnknownAttributes(three).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeText(Bytes(kMaxUsernameBytes + 1), kMaxUsernameBytes).error(), ErrMalformedAttribute());
  EXPECT_EQ(DecodeText(Bytes(kMaxUsernameBytes), kMaxUsernameBytes).value().size(), kMaxUsernameBytes);
}

TEST(StunAttributeTest, ErrorCodeClassAndNumber) {
  Bytes buf(256);
  Builder b(buf, MessageType{Method::kAllocate, Class::kErrorResponse}, kID);
  b.AddErrorCode(438, "Stale Nonce");
  auto out = b.Finish();
  ASSERT_TRUE(out.has_value());
  auto m = Message::Decode(*out);
  ASSERT_TRUE(m.has_value());
  const Bytes wire(m->Find(kAttrErrorCode)->value.begin(), m->Find(kAttrErrorCode)->value.end());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0, 0, 4, 38}));
  auto ec = DecodeErrorCode(wire);
  ASSERT_TRUE(ec.has_value());
  EXPECT_EQ(ec->code, 438);
  EXPECT_EQ(ec->reason, "Stale Nonce");

  const Bytes bad[] = {{0, 0, 4}, {0, 0, 2, 0}, {0, 0, 7, 0}, {0, 0, 4, 100}};
  for (const Bytes& v : bad) EXPECT_EQ(DecodeErrorCode(v).error(), ErrMalformedAttribute());

  Builder refused(buf, MessageType{Method::kAllocate, Class::kErrorResponse}, kID);
  refused.AddErrorCode(200, "");
  EXPECT_EQ(refused.Finish().error(), ErrMalformedAttribute());
}

TEST(StunBuilderTest, IntegrityHoldsWhenFingerprintFollows) {
  const LongTermKey key = MakeLongTermKey("user", "realm", "pass");
  Bytes buf(256);
  Builder b(buf, MessageType{Method::kRefresh, Class::kRequest}, kID);
  b.AddText(kAttrUsername, "user");
  b.AddIntegrity(key);
  b.AddFingerprint();
  auto out = b.Finish();
  ASSERT_TRUE(out.has_value());
  auto m = Message::Decode(*out);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(CheckIntegrity(*m, key));
  EXPECT_FALSE(CheckIntegrity(*m, MakeLongTermKey("user", "realm", "pasS")));
}

TEST(StunBuilderTest, RefusesWhatTheDecoderWouldRefuse) {
  Bytes buf(256);
  const MessageType t{Method::kBinding, Class::kRequest};
  const LongTermKey key{};

  Builder afterIntegrity(buf, t, kID);
  afterIntegrity.AddIntegrity(key);
  afterIntegrity.AddText(kAttrSoftware, "x");
  EXPECT_EQ(afterIntegrity.Finish().error(), ErrAttributeAfterIntegrity());

  Builder afterFingerprint(buf, t, kID);
  afterFingerprint.AddFingerprint();
  afterFingerprint.AddFingerprint();
  EXPECT_EQ(afterFingerprint.Finish().error(), ErrAttributeAfterFingerprint());

  Bytes small(27);
  Builder tooSmall(small, t, kID);
  tooSmall.AddText(kAttrSoftware, "abcd");  // 28 bytes needed
  EXPECT_EQ(tooSmall.Finish().error(), ErrMessageTooLarge());

  Bytes tiny(19);
  EXPECT_EQ(Builder(tiny, t, kID).Finish().error(), ErrMessageTooLarge());

  Builder badAddress(buf, t, kID);
  badAddress.AddXorAddress(kAttrXorPeerAddress, UDPAddr{});
  EXPECT_EQ(badAddress.Finish().error(), ErrInvalidAddress());
}

TEST(StunBuilderTest, BindingRequestIsTwentyBytes) {
  const auto req = EncodeBindingRequest(kID);
  const Bytes want = {
      0x00, 0x01, 0x00, 0x00,  // Binding request, length 0
      0x21, 0x12, 0xa4, 0x42,  // magic cookie
      1,    2,    3,    4,     // }
      5,    6,    7,    8,     // } transaction ID
      9,    10,   11,   12,    // }
  };
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  auto a = NewTransactionID();
  auto b = NewTransactionID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
}

TEST(StunChannelDataTest, FramingAndPadding) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    size_t dataSize;
  };
  const Case cases[] = {
      {"unpadded", {0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, true, 3},
      {"padded", {0x4f, 0xff, 0x00, 0x03, 'a', 'b', 'c', 0}, true, 3},
      {"empty", {0x40, 0x01, 0x00, 0x00}, true, 0},
      {"short header", {0x40, 0x00, 0x00}, false, 0},
      {"reserved channel 0x5000", {0x50, 0x00, 0x00, 0x00}, false, 0},
      {"length past the end", {0x40, 0x00, 0x00, 0x04, 'a', 'b', 'c'}, false, 0},
      {"more than padding after the data", {0x40, 0x00, 0x00, 0x01, 'a', 0, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    auto cd = DecodeChannelData(c.bytes);
    EXPECT_EQ(cd.has_value(), c.ok) << c.name;
    if (cd) {
      EXPECT_EQ(cd->data.size(), c.dataSize) << c.name;
    } else {
      EXPECT_EQ(cd.error(), ErrNotChannelData()) << c.name;
    }
  }
  const Bytes legacy = {0x7f, 0xff, 0x00, 0x00};
  EXPECT_TRUE(DecodeChannelData(legacy, kMaxLegacyChannel).has_value());
  EXPECT_FALSE(DecodeChannelData(legacy).has_value());
  EXPECT_TRUE(IsChannelData(Bytes{0x7f}));
  EXPECT_FALSE(IsChannelData(Bytes{0x00}));
  EXPECT_FALSE(IsChannelData(Bytes{0x80}));
  EXPECT_FALSE(IsChannelData(Bytes{}));

  Bytes out(4);
  WriteChannelDataHeader(out, 0x4abc, 0x0102);
  EXPECT_EQ(out, (Bytes{0x4a, 0xbc, 0x01, 0x02}));
}

}  // namespace
}  // namespace orbelune::platform::stun
