// The NAT-PMP client against a scripted server. Each test runs in a fresh
// network namespace of its own, where the server sits on 127.0.0.1:5351.
#include "portmap/discover_desktop/natpmp_gateway.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/context.h"
#include "testing/netns.h"
#include "testing/udp_responder.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::IPAddr;
using platform::UDPAddr;
using testing::UDPResponder;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Replies = std::vector<UDPResponder::Reply>;

const IPAddr kLoopback = IPAddr::V4Loopback();
const UDPAddr kServer{kLoopback, 5351};

// RFC 6886 sections 3.2 and 3.3.
Bytes publicAddressReply() { return {0x00, 0x80, 0x00, 0x00, 0, 0, 0, 7, 203, 0, 113, 1}; }
Bytes mappingReply(const Bytes& req, uint16_t result, uint16_t external) {
  // version, 128 + opcode, result, epoch, internal port, external port, lifetime
  return {0x00,
          static_cast<uint8_t>(0x80 + req[1]),
          static_cast<uint8_t>(result >> 8),
          static_cast<uint8_t>(result),
          0,
          0,
          0,
          7,
          req[4],
          req[5],
          static_cast<uint8_t>(external >> 8),
          static_cast<uint8_t>(external),
          req[8],
          req[9],
          req[10],
          req[11]};
}

TEST(NatPmpGateway, MapsRefreshesAndDeletes) {
  ORBELUNE_IN_FRESH_NETNS({
    auto s = testing::StartResponder(kServer, [](const Bytes& req, const UDPAddr&) -> Replies {
      if (req.size() == 2) return {{publicAddressReply()}};
      if (req.size() == 12) return {{mappingReply(req, 0, 40002)}};
      return {};
    });
    ASSERT_NE(s, nullptr);
    auto gw = NewNatPmpGateway(kLoopback);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 120s).value_or(-1), 40002);
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 120s).value_or(-1), 40002);
    EXPECT_EQ(gw->GetExternalAddress().value_or(IPAddr()), IPAddr::V4(203, 0, 113, 1));
    EXPECT_TRUE(gw->DeletePortMapping(ctx, "udp", 40000).has_value());
    cancel();
    EXPECT_EQ(gw->Type(), "NAT-PMP");
    const auto r = s->Requests();
    ASSERT_EQ(r.size(), 4u);
    // version 0, opcode 1 (UDP), reserved, internal, suggested external, lifetime
    EXPECT_EQ(r[0], (Bytes{0, 1, 0, 0, 0x9c, 0x40, 0x9c, 0x40, 0, 0, 0, 120}));
    EXPECT_EQ(r[1], (Bytes{0, 1, 0, 0, 0x9c, 0x40, 0x9c, 0x42, 0, 0, 0, 120}));  // asks for its port again
    EXPECT_EQ(r[2], (Bytes{0, 0}));
    EXPECT_EQ(r[3], (Bytes{0, 1, 0, 0, 0x9c, 0x40, 0, 0, 0, 0, 0, 0}));  // section 3.4: deletion
  });
}

TEST(NatPmpGateway, AnswersToOtherRequestsAreNotTrusted) {
  ORBELUNE_IN_FRESH_NETNS({
    auto count = std::make_shared<int>(0);
    auto s = testing::StartResponder(kServer, [count](const Bytes& req, const UDPAddr&) -> Replies {
      if (req.size() != 12) return {};
      if (++*count == 1) {
        Bytes otherPort = mappingReply(req, 0, 1111);
        otherPort[9] ^= 0x01;  // the answer for another internal port
        return {{publicAddressReply()}, {otherPort}};
      }
      return {{mappingReply(req, 0, 40002)}};
    });
    ASSERT_NE(s, nullptr);
    auto gw = NewNatPmpGateway(kLoopback);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 120s).value_or(-1), 40002);
    cancel();
  });
}

// Without a default route there is no gateway to ask: the search fails, and
// keeps none of the sockets it opened, however often a session tries it.
TEST(NatPmpGateway, SearchWithoutADefaultRouteKeepsNoSocket) {
  const auto openFiles = [] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec), std::filesystem::directory_iterator());
  };
  ORBELUNE_IN_FRESH_NETNS({
    const auto before = openFiles();
    for (int i = 0; i < 5; ++i) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
      auto found = ProbeNatPmpGateway(ctx);
      cancel();
      EXPECT_FALSE(found.has_value());
    }
    EXPECT_EQ(openFiles(), before);
  });
}

TEST(NatPmpGateway, RefusalAndSilence) {
  ORBELUNE_IN_FRESH_NETNS({
    {
      auto s = testing::StartResponder(kServer, [](const Bytes& req, const UDPAddr&) -> Replies {
    return {{mappingReply(req, 2, 0)}};  // Not Authorized/Refused
      });
      ASSERT_NE(s, nullptr);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      auto port = NewNatPmpGateway(kLoopback)->AddPortMapping(ctx, "udp", 40000, "d", 120s);
      cancel();
      ASSERT_FALSE(port.has_value());
      EXPECT_TRUE(port.error().Message().starts_with("nat-pmp: ")) << port.error().Message();
}
{
  auto s = testing::StartResponder(kServer, [](const Bytes&, const UDPAddr&) { return Replies{}; });
  ASSERT_NE(s, nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto port = NewNatPmpGateway(kLoopback)->AddPortMapping(ctx, "udp", 40000, "d", 120s);
  cancel();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error(), platform::ErrDeadlineExceeded());
}
}  // namespace
);
}  // namespace orbelune::portmap

}  // namespace
}  // namespace orbelune::portmap
