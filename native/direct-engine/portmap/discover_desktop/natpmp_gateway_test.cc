// The NAT-PMP client against a scripted server. Each test runs in a fresh
// network namespace of its own, where the server sits on 127.0.0.1:5351.
#include "portmap/discover_desktop/natpmp_gateway.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/clock.h"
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

// Only the gateway's own answer to this request counts: answers of another
// kind, for another internal port (a success or a refusal), or from another
// port of the gateway are passed over, and the request is sent again on its
// schedule until the real answer comes.
TEST(NatPmpGateway, AnswersToOtherRequestsAreNotTrusted) {
  ORBELUNE_IN_FRESH_NETNS({
    auto count = std::make_shared<int>(0);
    auto s = testing::StartResponder(kServer, [count](const Bytes& req, const UDPAddr&) -> Replies {
      if (req.size() != 12) return {};
      if (++*count == 1) {
        Bytes otherPort = mappingReply(req, 0, 1111);
        otherPort[9] ^= 0x01;  // the answer for another internal port
        Bytes otherRefused = mappingReply(req, 2, 0);
        otherRefused[9] ^= 0x01;
        return {{publicAddressReply()}, {otherPort}, {otherRefused}, {mappingReply(req, 0, 2222), true}};
      }
      return {{mappingReply(req, 0, 40002)}};
    });
    ASSERT_NE(s, nullptr);
    auto gw = NewNatPmpGateway(kLoopback);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 120s).value_or(-1), 40002);
    cancel();
    const auto r = s->Requests();
    ASSERT_GE(r.size(), 2u);
    for (const auto& again : r) EXPECT_EQ(again, r[0]);
  });
}

// RFC 6886 section 3.1: a request goes again after 250 ms, then after
// 500 ms, doubling; the answer to the third send ends the exchange.
TEST(NatPmpGateway, ResendsWithDoublingWaits) {
  ORBELUNE_IN_FRESH_NETNS({
    auto count = std::make_shared<int>(0);
    auto s = testing::StartResponder(kServer, [count](const Bytes&, const UDPAddr&) -> Replies {
      if (++*count < 3) return {};
      return {{publicAddressReply()}};
    });
    ASSERT_NE(s, nullptr);
    const auto start = platform::MonoClock::now();
    auto found = NewNatPmpGateway(kLoopback)->GetExternalAddress();
    const auto took = platform::MonoClock::now() - start;
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(*found, IPAddr::V4(203, 0, 113, 1));
    const auto r = s->Requests();
    ASSERT_GE(r.size(), 3u);
    for (const auto& again : r) EXPECT_EQ(again, (Bytes{0, 0}));
    EXPECT_GE(took, 750ms);  // a wait never ends early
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

// A refusal of this request fails at once, whether it repeats the request's
// fields or stops after the common part; a gateway that never answers leaves
// the caller's deadline as the error.
TEST(NatPmpGateway, RefusalAndSilence) {
  ORBELUNE_IN_FRESH_NETNS({
    struct Case {
      const char* name;
      size_t length;
    };
    for (const Case& c : {Case{"full refusal", 16}, Case{"common part only", 8}}) {
      auto s = testing::StartResponder(kServer, [&c](const Bytes& req, const UDPAddr&) -> Replies {
        Bytes refusal = mappingReply(req, 2, 0);  // Not Authorized/Refused
        refusal.resize(c.length);
        return {{refusal}};
      });
      ASSERT_NE(s, nullptr);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      auto port = NewNatPmpGateway(kLoopback)->AddPortMapping(ctx, "udp", 40000, "d", 120s);
      cancel();
      ASSERT_FALSE(port.has_value()) << c.name;
      EXPECT_EQ(port.error().Message(), "nat-pmp: mapping refused with result 2 (Not Authorized/Refused)") << c.name;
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
  });
}

}  // namespace
}  // namespace orbelune::portmap
