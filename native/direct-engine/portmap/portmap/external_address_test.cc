/*
 * Tests the address checks on their own, then the whole fetch against scripted gateways. Gateways
 * that answer at once cover the accepted, rejected and failing answers; one that blocks on a
 * signal shows that the context's end is what returns control to the caller.
 */
#include "portmap/portmap/external_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/context.h"
#include "portmap/portmap/errors.h"
#include "testing/scripted_gateway.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::Error;
using platform::IPAddr;
using testing::ScriptedGateway;

IPAddr ip(std::string_view text) { return IPAddr::Parse(text).value(); }

TEST(IsPublicAddress, Classes) {
  struct Case {
    IPAddr addr;
    bool want;
  };
  const Case cases[] = {
      {ip("203.0.113.7"), true},
      {ip("100.64.1.1"), true},  // shared address space counts as public here
      {ip("8.8.8.8"), true},
      {ip("2001:470::1"), true},
      {ip("::ffff:203.0.113.7"), true},
      {ip("192.168.1.2"), false},
      {ip("10.1.2.3"), false},
      {ip("172.16.0.1"), false},
      {ip("172.31.255.255"), false},
      {ip("169.254.1.1"), false},
      {ip("127.0.0.1"), false},
      {ip("0.0.0.0"), false},
      {ip("255.255.255.255"), false},
      {ip("224.0.0.1"), false},
      {ip("::"), false},
      {ip("::1"), false},
      {ip("fe80::1"), false},
      {ip("fd00::1"), false},
      {ip("ff02::1"), false},
      {ip("::ffff:10.0.0.1"), false},
      {ip("::ffff:255.255.255.255"), false},
      {IPAddr(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPublicAddress(c.addr), c.want) << (c.addr.IsValid() ? c.addr.String() : "invalid");
  }
}

TEST(CloneIP, CopiesAndKeepsMissing) {
  EXPECT_EQ(cloneIP(std::nullopt), std::nullopt);
  EXPECT_EQ(cloneIP(ip("192.0.2.1")), ip("192.0.2.1"));
}

// Takes a Result, so one helper serves both gateways that give an address and gateways that fail.
std::shared_ptr<ScriptedGateway> answering(platform::Result<IPAddr> answer) {
  auto g = std::make_shared<ScriptedGateway>("PCP");
  g->onExternal = [answer] { return answer; };
  return g;
}

TEST(ExternalAddress, ChecksTheAnswer) {
  struct Case {
    const char* name;
    IPAddr answer;
    std::optional<IPAddr> want;  // nullopt: ErrNonPublicAddress
  };
  const Case cases[] = {
      {"public v4", ip("203.0.113.7"), ip("203.0.113.7")},
      {"shared address space", ip("100.64.1.1"), ip("100.64.1.1")},
      {"mapped v4 comes back as v4", ip("::ffff:203.0.113.7"), ip("203.0.113.7")},
      {"public v6", ip("2001:470::1"), ip("2001:470::1")},
      {"private 192.168", ip("192.168.1.2"), std::nullopt},
      {"private 10", ip("10.1.2.3"), std::nullopt},
      {"link-local", ip("169.254.1.1"), std::nullopt},
      {"loopback", ip("127.0.0.1"), std::nullopt},
      {"no address at all", IPAddr(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = externalAddress(Context::Background(), answering(c.answer));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
      // Checks the address family separately, so a mapped address handed back unchanged is caught
      // whatever == makes of the two forms.
      EXPECT_TRUE(got->Is4() == c.want->Is4()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), ErrNonPublicAddress()) << c.name;
    }
  }
}

TEST(ExternalAddress, WrapsTheGatewaysError) {
  const Error cause = Error::New("upnp: GetExternalIPAddress: 501 Action Failed");
  auto got = externalAddress(Context::Background(), answering(platform::Fail(cause)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "native-direct: external gateway address: upnp: GetExternalIPAddress: 501 Action Failed");
  // The message alone would match if the cause were flattened into text; this also needs it kept
  // in the error chain.
  EXPECT_TRUE(platform::Is(got.error(), cause));
}

// A gateway whose GetExternalAddress answers only when the test lets it.
struct StuckGateway {
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>("PCP");
  platform::Signal release;
  platform::Signal returned;
  StuckGateway() {
    // The lambda captures copies of the signals, not this, as it runs on the helper task. Copies
    // have to share their state with the members, or the destructor's Raise would not reach the
    // wait.
    gateway->onExternal = [release = release, returned = returned]() mutable -> platform::Result<IPAddr> {
      release.WaitFor(std::chrono::seconds(30));
      returned.Raise();
      return IPAddr::V4(203, 0, 113, 7);
    };
  }
  // The helper task ends on its own once the gateway answers.
  ~StuckGateway() {
    // Release has to come before the wait, since returned is raised only after it. The wait also
    // fails if the gateway was never called, so even a call under a cancelled context has to reach
    // it.
    release.Raise();
    EXPECT_TRUE(returned.WaitFor(std::chrono::seconds(10)));
  }
};

TEST(ExternalAddress, ReturnsTheContextsOwnErrorWhenTheGatewayHangs) {
  {
    StuckGateway stuck;
    // The 50 ms limit ends long before the gateway's 30 s wait, so only the context can end this
    // call.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    auto got = externalAddress(ctx, stuck.gateway);
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), platform::ErrDeadlineExceeded());
  }
  {
    StuckGateway stuck;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the call, so the error has to be the cancellation and not a deadline.
    cancel();
    auto got = externalAddress(ctx, stuck.gateway);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), platform::ErrCanceled());
  }
}

}  // namespace
}  // namespace orbelune::portmap
