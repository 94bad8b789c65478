// The PCP client against a scripted server. Each test runs in a fresh
// network namespace of its own, where the server sits on 127.0.0.1:5351.
#include "portmap/discover_desktop/pcp_gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "portmap/discover_desktop/pcp_codec.h"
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

// The server's answer to a MAP request: the request with the response bit,
// a result code, an epoch, and the assigned port and address (RFC 6887
// section 11.1 copies the rest).
Bytes mapReply(const Bytes& request, uint8_t result, uint16_t port, const IPAddr& external) {
  Bytes r(request.begin(), request.begin() + kPcpMapSize);
  r[1] |= kPcpResponseBit;
  r[2] = 0;
  r[3] = result;
  std::fill(r.begin() + 8, r.begin() + 24, 0);
  r[11] = 7;  // epoch
  r[42] = static_cast<uint8_t>(port >> 8);
  r[43] = static_cast<uint8_t>(port);
  std::copy(external.Bytes16().begin(), external.Bytes16().end(), r.begin() + 44);
  return r;
}

Bytes nonceOf(const Bytes& request) { return Bytes(request.begin() + 24, request.begin() + 36); }
uint32_t lifetimeOf(const Bytes& m) { return (uint32_t{m[4]} << 24) | (uint32_t{m[5]} << 16) | (m[6] << 8) | m[7]; }
uint16_t suggestedPortOf(const Bytes& m) { return static_cast<uint16_t>((m[42] << 8) | m[43]); }

const IPAddr kExternal = IPAddr::V4(203, 0, 113, 1);

TEST(PcpGateway, TrustsOnlyTheAnswerToItsOwnRequest) {
  ORBELUNE_IN_FRESH_NETNS({
    auto s = testing::StartResponder(kServer, [](const Bytes& req, const UDPAddr&) -> Replies {
      if (req.size() != kPcpMapSize) return {};
      Bytes otherNonce = mapReply(req, 0, 2222, kExternal);
      otherNonce[24] ^= 0xff;
      Bytes otherPort = mapReply(req, 0, 3333, kExternal);
      otherPort[41] ^= 0x01;  // another internal port
      Bytes otherProtocol = mapReply(req, 0, 4444, kExternal);
      otherProtocol[36] = 6;  // TCP
      Bytes echo = req;       // a request, not a response
      Bytes announce = mapReply(req, 0, 5555, kExternal);
      announce[1] = 0x80;
      return {
          {mapReply(req, 0, 1111, kExternal), /*fromOtherPort=*/true},
          {otherNonce},
          {otherPort},
          {otherProtocol},
          {echo},
          {announce},
          {Bytes{1, 2, 3, 4, 5, 6, 7}},
          {Bytes{0x00, 0x80, 0x00, 0x00, 0, 0, 0, 1, 203, 0, 113, 9}},  // a NAT-PMP answer
          {mapReply(req, 0, 40002, kExternal)},
      };
    });
    ASSERT_NE(s, nullptr);
    auto gw = NewPcpGateway(kLoopback, kLoopback);
    EXPECT_FALSE(gw->GetExternalAddress().has_value());  // nothing mapped yet
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto port = gw->AddPortMapping(ctx, "udp", 40000, "orbelune-direct-udp-v1", 120s);
    cancel();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    EXPECT_EQ(*port, 40002);
    auto external = gw->GetExternalAddress();
    ASSERT_TRUE(external.has_value());
    EXPECT_EQ(*external, kExternal);
    EXPECT_EQ(gw->Type(), "PCP");
  });
}

TEST(PcpGateway, RefreshAndDeletionUseTheMappingsNonce) {
  ORBELUNE_IN_FRESH_NETNS({
    auto s = testing::StartResponder(
        kServer, [](const Bytes& req, const UDPAddr&) -> Replies { return {{mapReply(req, 0, 40002, kExternal)}}; });
    ASSERT_NE(s, nullptr);
    auto gw = NewPcpGateway(kLoopback, kLoopback);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 120s).value_or(-1), 40002);
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 120s).value_or(-1), 40002);
    EXPECT_TRUE(gw->DeletePortMapping(ctx, "udp", 40000).has_value());
    EXPECT_EQ(gw->AddPortMapping(ctx, "udp", 40000, "d", 1ns).value_or(-1), 40002);
    cancel();
    const auto r = s->Requests();
    ASSERT_EQ(r.size(), 4u);
    // The first request: a fresh nonce, the internal port suggested, the lease.
    EXPECT_EQ(lifetimeOf(r[0]), 120u);
    EXPECT_EQ(suggestedPortOf(r[0]), 40000);
    // The refresh: the same nonce, the assigned port and address suggested.
    EXPECT_EQ(nonceOf(r[1]), nonceOf(r[0]));
    EXPECT_EQ(suggestedPortOf(r[1]), 40002);
    EXPECT_EQ(Bytes(r[1].begin() + 44, r[1].end()), Bytes(kExternal.Bytes16().begin(), kExternal.Bytes16().end()));
    // The deletion: lifetime 0 with the nonce of the last MAP request.
    EXPECT_EQ(lifetimeOf(r[2]), 0u);
    EXPECT_EQ(nonceOf(r[2]), nonceOf(r[0]));
    // A new mapping after the deletion: a new nonce, and never lifetime 0.
    EXPECT_NE(nonceOf(r[3]), nonceOf(r[0]));
    EXPECT_EQ(lifetimeOf(r[3]), 1u);
  });
}

TEST(PcpGateway, RefusalsAndVersionNegotiation) {
  ORBELUNE_IN_FRESH_NETNS({
    struct Case {
      const char* name;
      std::function<Bytes(const Bytes&)> reply;
      std::string wantError;
    };
    const Case cases[] = {
        {"NOT_AUTHORIZED", [](const Bytes& req) { return mapReply(req, 2, 0, IPAddr::V4Any()); },
         "pcp: MAP refused with result 2 (NOT_AUTHORIZED)"},
        {"a NAT-PMP-only gateway", [](const Bytes&) { return Bytes{0x00, 0x81, 0x00, 0x01, 0, 0, 0, 5}; },
         ErrPcpUnsupported().Message()},
        {"a gateway of PCP version 1",
         [](const Bytes& req) {
           Bytes r(req.begin(), req.begin() + kPcpHeaderSize);
           r[0] = 1;
           r[1] |= kPcpResponseBit;
           r[3] = kPcpUnsuppVersion;
           return r;
         },
         ErrPcpUnsupported().Message()},
    };
    for (const auto& c : cases) {
      auto s = testing::StartResponder(kServer,
                                       [&c](const Bytes& req, const UDPAddr&) -> Replies { return {{c.reply(req)}}; });
      ASSERT_NE(s, nullptr);
      auto gw = NewPcpGateway(kLoopback, kLoopback);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      auto port = gw->AddPortMapping(ctx, "udp", 40000, "d", 120s);
      cancel();
      ASSERT_FALSE(port.has_value()) << c.name;
      EXPECT_EQ(port.error().Message(), c.wantError) << c.name;
    }
  });
}

TEST(PcpGateway, ProbeAsksWithAnnounce) {
  ORBELUNE_IN_FRESH_NETNS({
    auto s = testing::StartResponder(kServer, [](const Bytes& req, const UDPAddr&) -> Replies {
      Bytes r(req.begin(), req.begin() + kPcpHeaderSize);
      r[1] |= kPcpResponseBit;
      std::fill(r.begin() + 8, r.end(), 0);
      Bytes otherOpcode = r;  // a refusal, but of another operation
      otherOpcode[1] = kPcpResponseBit | kPcpOpMap;
      otherOpcode[3] = 2;
      return {{otherOpcode}, {r}};
    });
    ASSERT_NE(s, nullptr);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto gw = ProbePcpGateway(ctx, kLoopback);
    cancel();
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    EXPECT_EQ((*gw)->Type(), "PCP");
    EXPECT_EQ((*gw)->GetDeviceAddress().value_or(IPAddr()), kLoopback);
    const auto r = s->Requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  });
}

TEST(PcpGateway, ASilentGatewayEndsWithTheContext) {
  ORBELUNE_IN_FRESH_NETNS({
    auto s = testing::StartResponder(kServer, [](const Bytes&, const UDPAddr&) { return Replies{}; });
    ASSERT_NE(s, nullptr);
    auto gw = NewPcpGateway(kLoopback, kLoopback);
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
      auto port = gw->AddPortMapping(ctx, "udp", 40000, "d", 120s);
      cancel();
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), platform::ErrDeadlineExceeded());
    }
    {
      // A cancellation wakes the blocked wait at once.
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread canceller([&, cancel = cancel] {
        testing::WaitFor([&] { return s->Requests().size() >= 2; }, 10s, 1ms);
        cancel();
      });
      auto port = gw->DeletePortMapping(ctx, "udp", 40000);
      canceller.join();
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), platform::ErrCanceled());
    }
  });
}

TEST(PcpGateway, ResendsAsSection8_1_1Says) {
  ORBELUNE_IN_FRESH_NETNS({
    auto count = std::make_shared<int>(0);
    auto s = testing::StartResponder(kServer, [count](const Bytes& req, const UDPAddr&) -> Replies {
      if (++*count == 1) return {};  // the first request is lost
      return {{mapReply(req, 0, 40002, kExternal)}};
    });
    ASSERT_NE(s, nullptr);
    auto gw = NewPcpGateway(kLoopback, kLoopback);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto port = gw->AddPortMapping(ctx, "udp", 40000, "d", 120s);
    cancel();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    const auto r = s->Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], r[0]);  // the same request again
  });
}

}  // namespace
}  // namespace orbelune::portmap
