#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace orbelune::platform {
namespace {

using std::chrono::seconds;

constexpr auto kBound = seconds(30);  // every wait is bounded

// A lookup that must not be reached (literals and refused texts).
Result<std::vector<IPAddr>> noLookup(const std::string& host) {
  ADD_FAILURE() << "unexpected lookup of " << host;
  return Fail(Error::New("unexpected lookup"));
}

TEST(ResolverTest, LiteralsResolveWithoutLookup) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused with ErrInvalidHostPort
  } cases[] = {
      {"198.51.100.7:3478", "198.51.100.7:3478"},
      {"[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      {"[2001:DB8:0::1]:1", "[2001:db8::1]:1"},
      {"[::ffff:192.0.2.1]:65535", "[::ffff:192.0.2.1]:65535"},
      {"192.0.2.1:03478", "192.0.2.1:3478"},
      {"192.0.2.1", nullptr},             // no port
      {"192.0.2.1:", nullptr},            // empty port
      {"192.0.2.1:0", nullptr},           // port 0
      {"192.0.2.1:65536", nullptr},       //
      {"192.0.2.1:stun", nullptr},        // service names are not looked up
      {"192.0.2.1:-1", nullptr},          //
      {"2001:db8::1:3478", nullptr},      // IPv6 needs brackets
      {"[2001:db8::1]", nullptr},         // and an explicit port
      {"[2001:db8::1]3478", nullptr},     //
      {"[192.0.2.1]:3478", nullptr},      // brackets are for IPv6
      {"[fe80::1%eth0]:3478", nullptr},   // no zones
      {"[example.com]:3478", nullptr},    //
      {":3478", nullptr},                 // no host
      {"01.2.3.4:3478", nullptr},         // malformed IPv4, never looked up
      {"1.2.3:3478", nullptr},            //
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ResolveUDPAddrs(Context::Background(), c.text, noLookup);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrInvalidHostPort())) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().String(), c.want);
  }
}

TEST(ResolverTest, LocalhostResolvesToLoopback) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kBound);
  const auto all = ResolveUDPAddrs(ctx, "localhost:3478");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_FALSE(all->empty());
  for (const auto& a : *all) {
    EXPECT_TRUE(a.ip.IsLoopback()) << a.String();
    EXPECT_EQ(a.port, 3478);
  }
  const auto one = ResolveUDPAddr(ctx, "localhost:3478");
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->ip.IsLoopback());
  cancel();
}

TEST(ResolverTest, NamesUseTheLookupInItsOrder) {
  const HostLookup lookup = [](const std::string& host) -> Result<std::vector<IPAddr>> {
    EXPECT_EQ(host, "stun.example");
    return std::vector<IPAddr>{*IPAddr::Parse("2001:db8::7"), *IPAddr::Parse("192.0.2.7"),
                               *IPAddr::Parse("2001:db8::7"), *IPAddr::Parse("192.0.2.8")};
  };
  const auto all = ResolveUDPAddrs(Context::Background(), "stun.example:3478", lookup);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> texts;
  for (const auto& a : *all) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"[2001:db8::7]:3478", "192.0.2.7:3478", "192.0.2.8:3478"}));
  // The single-address form prefers IPv4.
  const auto one = ResolveUDPAddr(Context::Background(), "stun.example:3478", lookup);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->String(), "192.0.2.7:3478");

  const HostLookup empty = [](const std::string&) -> Result<std::vector<IPAddr>> { return std::vector<IPAddr>{}; };
  const auto none = ResolveUDPAddrs(Context::Background(), "stun.example:3478", empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNoSuchHost()));

  const Error failure = Error::New("resolver broke");
  const HostLookup failing = [&failure](const std::string&) -> Result<std::vector<IPAddr>> { return Fail(failure); };
  const auto failed = ResolveUDPAddrs(Context::Background(), "stun.example:3478", failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), failure));
}

TEST(ResolverTest, ContextBoundsASlowLookup) {
  // The lookup blocks until released; the context's end returns at once
  // and the late answer is dropped.
  Signal release;
  Signal started;
  auto calls = std::make_shared<std::atomic<int>>(0);
  const HostLookup slow = [release, started, calls](const std::string&) mutable -> Result<std::vector<IPAddr>> {
    ++*calls;
    started.Raise();
    release.WaitFor(kBound);
    return std::vector<IPAddr>{IPAddr::V4Loopback()};
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([started, cancel = cancel]() mutable {
    started.WaitFor(kBound);
    cancel();
  });
  const auto got = ResolveUDPAddrs(ctx, "slow.example:3478", slow);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error().Message();
  release.Raise();  // the helper thread finishes on its own

  // An ended context does not start a lookup at all.
  const auto again = ResolveUDPAddrs(ctx, "slow.example:3478", slow);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrCanceled()));
  EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace orbelune::platform
