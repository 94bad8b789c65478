#include "portmap/discover_desktop/natpmp_reply.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace orbelune::portmap {
namespace {

TEST(NatPmpReply, ParsesEachKind) {
  // Public address response as the lab's gateway sent it.
  // clang-format off
  const std::vector<uint8_t> publicAddress = {
      0x00, 0x80,              // version 0, opcode 128
      0x00, 0x00,              // result SUCCESS
      0x00, 0x00, 0x00, 0x0b,  // epoch 11
      203, 0, 113, 1,          // public address
  };
  // clang-format on
  auto a = parseNatPmpReply(publicAddress);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->opcode, kNatPmpOpPublicAddress);
  EXPECT_EQ(a->epoch, 11u);
  EXPECT_EQ(a->publicAddress, platform::IPAddr::V4(203, 0, 113, 1));

  // clang-format off
  const std::vector<uint8_t> mapping = {
      0x00, 0x81,              // version 0, opcode 129 (UDP)
      0x00, 0x00,              // SUCCESS
      0x00, 0x00, 0x01, 0x00,  // epoch 256
      0x9c, 0x40,              // internal port 40000
      0x9c, 0x41,              // mapped external port 40001
      0x00, 0x00, 0x00, 0x78,  // lifetime 120
  };
  // clang-format on
  auto m = parseNatPmpReply(mapping);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, kNatPmpOpMapUDP);
  EXPECT_EQ(m->internalPort, 40000);
  EXPECT_EQ(m->externalPort, 40001);
  EXPECT_EQ(m->lifetime, 120u);

  // RFC 6886 section 3.5: "Unsupported Version" is the common part only.
  const std::vector<uint8_t> unsupported = {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05};
  auto u = parseNatPmpReply(unsupported);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->resultCode, kNatPmpUnsupportedVersion);
  EXPECT_EQ(u->epoch, 5u);
  EXPECT_EQ(u->internalPort, 0);

  // A refused mapping that repeats the request's fields names its port, and
  // nothing else of its body counts.
  // clang-format off
  const std::vector<uint8_t> refused = {
      0x00, 0x81,              // version 0, opcode 129 (UDP)
      0x00, 0x02,              // Not Authorized/Refused
      0x00, 0x00, 0x00, 0x07,  // epoch 7
      0x9c, 0x40,              // internal port 40000
      0x9c, 0x41,              // external port, not trusted
      0x00, 0x00, 0x00, 0x78,  // lifetime, not trusted
  };
  // clang-format on
  auto f = parseNatPmpReply(refused);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->resultCode, 2);
  EXPECT_EQ(f->internalPort, 40000);
  EXPECT_EQ(f->externalPort, 0);
  EXPECT_EQ(f->lifetime, 0u);
}

TEST(NatPmpReply, EncodesRequests) {
  EXPECT_EQ(encodeNatPmpPublicAddressRequest(), (std::array<uint8_t, 2>{0, 0}));
  // clang-format off
  const std::array<uint8_t, 12> map = {
      0x00, 0x02,              // version 0, opcode 2 (TCP)
      0x00, 0x00,              // reserved
      0x9c, 0x40,              // internal port 40000
      0x9c, 0x42,              // suggested external port 40002
      0x00, 0x01, 0x51, 0x80,  // lifetime 86400
  };
  // clang-format on
  EXPECT_EQ(encodeNatPmpMapRequest(kNatPmpRequestMapTCP, 40000, 40002, 86400), map);
}

// Section 3.1: 250 ms doubling, nine sends in all, then 64 s for the last.
TEST(NatPmpReply, ResendSchedule) {
  using std::chrono::milliseconds;
  std::vector<milliseconds> waits;
  for (int sent = 0; auto wait = natPmpResendWait(sent); ++sent) waits.push_back(*wait);
  const std::vector<milliseconds> want = {milliseconds(250),   milliseconds(500),   milliseconds(1000),
                                          milliseconds(2000),  milliseconds(4000),  milliseconds(8000),
                                          milliseconds(16000), milliseconds(32000), milliseconds(64000)};
  EXPECT_EQ(waits, want);
  EXPECT_FALSE(natPmpResendWait(-1).has_value());
}

TEST(NatPmpReply, RejectsBadShapes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the common part", {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"version 2 (a PCP message)", {0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4}},
      {"a request opcode", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4}},
      {"public address success cut short", {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 203, 0, 113}},
      {"mapping success cut short", {0x00, 0x81, 0x00, 0x00, 0, 0, 0, 1, 0x9c, 0x40, 0x9c, 0x41, 0, 0, 0}},
      {"unknown opcode with success", {0x00, 0x83, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = parseNatPmpReply(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrMalformedNatPmpReply()) << c.name;
  }
}

}  // namespace
}  // namespace orbelune::portmap
