#include "portmap/discover_desktop/pcp_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace orbelune::portmap {
namespace {

using platform::IPAddr;
using namespace std::chrono_literals;

IPAddr ip(std::string_view text) { return IPAddr::Parse(text).value(); }

TEST(PcpCodec, MapRequestLayout) {
  PcpMapRequest req;
  req.lifetime = 120;
  req.clientIP = ip("192.0.2.2");
  req.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  req.protocol = 17;
  req.internalPort = 40000;
  req.suggestedExternalPort = 40001;
  const auto got = encodePcpMapRequest(req);
  // clang-format off
  const std::vector<uint8_t> want = {
      0x02, 0x01, 0x00, 0x00,                          // version 2, R=0 opcode MAP, reserved
      0x00, 0x00, 0x00, 0x78,                          // requested lifetime 120
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,        // client IP ::ffff:
      192, 0, 2, 2,                                    //   192.0.2.2
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,           // mapping nonce
      0x11, 0x00, 0x00, 0x00,                          // protocol UDP, reserved
      0x9c, 0x40, 0x9c, 0x41,                          // internal port 40000, suggested external 40001
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,        // suggested external IP: no preference,
      0, 0, 0, 0,                                      //   ::ffff:0.0.0.0 (section 11.1)
  };
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
}

TEST(PcpCodec, AnnounceRequestLayout) {
  const auto got = encodePcpAnnounceRequest(ip("192.0.2.2"));
  // clang-format off
  const std::vector<uint8_t> want = {
      0x02, 0x00, 0x00, 0x00,                          // version 2, opcode ANNOUNCE
      0x00, 0x00, 0x00, 0x00,                          // lifetime 0
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,        // client IP ::ffff:192.0.2.2
      192, 0, 2, 2,
  };
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
}

// A MAP response as the lab's gateway sent it.
// clang-format off
const std::vector<uint8_t> kMapResponse = {
    0x02, 0x81, 0x00, 0x00,                            // version 2, R=1 MAP, reserved, SUCCESS
    0x00, 0x00, 0x00, 0x78,                            // lifetime 120
    0x00, 0x00, 0x00, 0x0b,                            // epoch 11
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                // reserved
    0x61, 0xb9, 0x10, 0x12, 0xd5, 0x37, 0x9b, 0xd4,    // nonce
    0x69, 0x61, 0x21, 0xe8,
    0x11, 0x00, 0x00, 0x00,                            // protocol UDP, reserved
    0x9c, 0x40, 0x9c, 0x42,                            // internal 40000, assigned external 40002
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,          // assigned external IP 203.0.113.1
    203, 0, 113, 1,
};
// clang-format on

TEST(PcpCodec, ParsesAMapResponse) {
  auto r = parsePcpReply(kMapResponse);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->version, 2);
  EXPECT_EQ(r->opcode, kPcpOpMap);
  EXPECT_EQ(r->resultCode, kPcpSuccess);
  EXPECT_EQ(r->lifetime, 120u);
  EXPECT_EQ(r->epoch, 11u);
  ASSERT_TRUE(r->hasMapData);
  EXPECT_EQ(r->nonce, (PcpNonce{0x61, 0xb9, 0x10, 0x12, 0xd5, 0x37, 0x9b, 0xd4, 0x69, 0x61, 0x21, 0xe8}));
  EXPECT_EQ(r->protocol, 17);
  EXPECT_EQ(r->internalPort, 40000);
  EXPECT_EQ(r->externalPort, 40002);
  EXPECT_EQ(r->externalIP, ip("203.0.113.1"));
  EXPECT_TRUE(r->externalIP.Is4());  // unmapped
}

TEST(PcpCodec, ParsesShortAndOptionBearingResponses) {
  // An ANNOUNCE response and a MAP error without MAP data: header only.
  std::vector<uint8_t> header(kMapResponse.begin(), kMapResponse.begin() + 24);
  header[1] = 0x80;  // ANNOUNCE
  auto announce = parsePcpReply(header);
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->opcode, kPcpOpAnnounce);
  header[1] = 0x81;
  header[3] = 1;  // UNSUPP_VERSION
  auto mapError = parsePcpReply(header);
  ASSERT_TRUE(mapError.has_value());
  EXPECT_FALSE(mapError->hasMapData);
  EXPECT_EQ(mapError->resultCode, kPcpUnsuppVersion);
  // Options after the MAP data are skipped.
  std::vector<uint8_t> withOption = kMapResponse;
  withOption.insert(withOption.end(), {0x01, 0x00, 0x00, 0x00});  // an empty option
  auto r = parsePcpReply(withOption);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->externalPort, 40002);
}

TEST(PcpCodec, RejectsBadShapes) {
  const auto cut = [](size_t n) { return std::vector<uint8_t>(kMapResponse.begin(), kMapResponse.begin() + n); };
  std::vector<uint8_t> request = kMapResponse;
  request[1] = 0x01;  // R bit clear: a request
  std::vector<uint8_t> tooLong(1104, 0);
  tooLong[0] = 2;
  tooLong[1] = 0x81;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", cut(20)},
      {"not a multiple of 4", cut(59)},
      {"longer than 1100 bytes", tooLong},
      {"a request", request},
  };
  for (const auto& c : cases) {
    auto r = parsePcpReply(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrMalformedPcpReply()) << c.name;
  }
}

TEST(PcpCodec, RetransmitTimerOfSection8_1_1) {
  struct Case {
    std::chrono::nanoseconds previous;
    double rand;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {0s, 0.0, 3s},                                                  // IRT
      {0s, -0.1, 2700ms},      {0s, 0.1, 3300ms}, {0s, 0.5, 3300ms},  // RAND is kept within [-0.1, 0.1]
      {3s, 0.0, 6s},                                                  // doubling
      {600s, 0.0, 1024s},                                             // MRT caps
      {1024s, 0.1, 1126400ms},
  };
  for (const auto& c : cases) {
    const auto got = pcpRetransmitTimeout(c.previous, c.rand);
    EXPECT_NEAR(std::chrono::duration<double>(got).count(), std::chrono::duration<double>(c.want).count(), 1e-6)
        << c.previous.count() << " " << c.rand;
  }
}

}  // namespace
}  // namespace orbelune::portmap
