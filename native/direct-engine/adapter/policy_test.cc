// Credentials, lifetimes, and the authentication and permission handlers:
// pure functions of the values and the time passed in.
#include "adapter/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "adapter/credentials.h"
#include "adapter/errors.h"
#include "adapter/lifetime.h"
#include "testing/test_values.h"

namespace orbelune::adapter {
namespace {

using namespace std::chrono_literals;
using platform::IPAddr;
using platform::Is;
using platform::Millis;
using platform::UDPAddr;

// Lengths 16 and 128 pass while 15 and 129 fail. The rows with a bad character are all 16 bytes
// long, so the length cannot be what refuses them. The last row passes its length explicitly,
// because a plain literal would end at the NUL and be refused for having 15 characters instead.
TEST(CredentialTest, AcceptedForm) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(128, 'Z'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"AZaz09-_AZaz09-_", true},
      {"abcdefghijklmno+", false},
      {"abcdefghijklmno/", false},
      {"abcdefghijklmno=", false},
      {"abcdefghijklmno.", false},
      {"abcdefghijklmn o", false},
      {"abcdefghijklmn\xc3\xa9", false},  // é: 16 bytes, not ASCII
      {std::string("abcdefghijklmno\0", 16), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validCredential(c.text), c.want) << c.text;
}

// The expected 32 and 64 are lengths of the finished text. The second username has the same size
// as the first, so the two can differ only in their content.
TEST(CredentialTest, GeneratedOnesHaveTheirLengthAndPass) {
  auto user = randomCredential(kUsernameBytes);
  auto pass = randomCredential(kPasswordBytes);
  auto again = randomCredential(kUsernameBytes);
  ASSERT_TRUE(user && pass && again);
  EXPECT_EQ(user->size(), 32u);
  EXPECT_EQ(pass->size(), 64u);
  EXPECT_TRUE(validCredential(*user));
  EXPECT_TRUE(validCredential(*pass));
  EXPECT_NE(*user, *again);
}

// A zero or negative wish yields the full 120 seconds rather than an adapter that ends at once.
// Fractions of a millisecond are cut off, not rounded: 1500 microseconds become 1 ms.
TEST(LifetimeTest, TimeToLiveIsClampedTo120Seconds) {
  struct Case {
    const char* name;
    platform::MonoClock::duration ttl;
    Millis want;
  } cases[] = {
      {"zero", 0s, 120s},         {"negative", -1s, 120s},          {"ten minutes", 10min, 120s},
      {"just above", 120s + 1ns, 120s}, {"exactly 120 s", 120s, 120s}, {"30 s", 30s, 30s},
      {"sub-millisecond part dropped", 1500us, 1ms},
  };
  for (const Case& c : cases) EXPECT_EQ(clampTimeToLive(c.ttl), c.want) << c.name;
}

// Zero stands for "not set", so a plain minimum would be wrong: for 5000 and 0 it would give 0
// instead of 5000. Only when both are unset is the result 0, which adapterLifetime refuses in the
// test below.
TEST(LifetimeTest, RouteExpiryIsTheEarlierSetDescriptorExpiry) {
  EXPECT_EQ(routeExpiry(5000, 0), 5000);  // remote not set
  EXPECT_EQ(routeExpiry(0, 7000), 7000);  // local not set
  EXPECT_EQ(routeExpiry(5000, 7000), 5000);
  EXPECT_EQ(routeExpiry(9000, 7000), 7000);
  EXPECT_EQ(routeExpiry(0, 0), 0);
}

// The result is the smaller of the clamped time to live and the time left until the route expires.
// With a ttl of 0 the clamp gives 120 s, but an expiry at now + 50'000 leaves only 50 s, and that
// wins. `now` is a constant passed in, so the outcome doesn't depend on the clock.
TEST(LifetimeTest, LifetimeIsCutAtTheRouteExpiry) {
  constexpr int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    platform::MonoClock::duration ttl;
    int64_t routeExpiry;
    Millis want;  // zero: refused
  } cases[] = {
      {"ttl 0, far expiry", 0s, now + 600'000, 120s},
      {"ttl -1 s, far expiry", -1s, now + 600'000, 120s},
      {"ttl 10 min, far expiry", 10min, now + 600'000, 120s},
      {"ttl 30 s", 30s, now + 600'000, 30s},
      {"expiry bounds", 0s, now + 50'000, 50s},
      {"one millisecond left", 30s, now + 1, 1ms},
      {"expiry at now", 30s, now, 0ms},
      {"expiry passed", 30s, now - 1, 0ms},
      {"no expiry at all", 30s, 0, 0ms},
  };
  for (const Case& c : cases) {
    auto got = adapterLifetime(c.ttl, c.routeExpiry, now);
    // A lifetime of zero is never handed out; it comes back as an error. An expiry at now, one in
    // the past and one that was never set all give the same error, so a missing expiry does not
    // mean an unlimited lifetime.
    if (c.want == 0ms) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrAdapterRequiresSelectedRoute())) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

class PolicyTest : public ::testing::Test {
 protected:
  // The tests pass the current time as an argument relative to this value, so they can sit exactly
  // on the expiry without waiting.
  static constexpr int64_t kExpiresAt = 1'700'000'100'000;
  const LoopbackPolicy policy_{"user-abcdefghijklmnop", "orbelune-native-direct", "pass-abcdefghijklmnop",
                               kExpiresAt, *IPAddr::Parse("198.51.100.7")};
};

// Each refused row differs from the granted one in a single input, so a failure points to one
// check. The other username has the same length and differs only in its last letter, while the
// prefix row is one character short; together they cover a content mismatch and a length mismatch.
TEST_F(PolicyTest, AuthenticatesOnlyTheUserInTheRealmFromLoopbackBeforeExpiry) {
  const UDPAddr client = addr("127.0.0.1", 40000);
  struct Case {
    const char* name;
    std::string username;
    std::string realm;
    UDPAddr source;
    int64_t now;
    bool want;
  } cases[] = {
      {"granted", "user-abcdefghijklmnop", "orbelune-native-direct", client, kExpiresAt - 1, true},
      {"IPv6 loopback", "user-abcdefghijklmnop", "orbelune-native-direct", addr("::1", 1), kExpiresAt - 1, true},
      {"mapped loopback", "user-abcdefghijklmnop", "orbelune-native-direct", addr("::ffff:127.0.0.9", 1),
       kExpiresAt - 1, true},
      {"other username", "user-abcdefghijklmnoq", "orbelune-native-direct", client, kExpiresAt - 1, false},
      {"username prefix", "user-abcdefghijklmno", "orbelune-native-direct", client, kExpiresAt - 1, false},
      {"other case", "USER-abcdefghijklmnop", "orbelune-native-direct", client, kExpiresAt - 1, false},
      {"other realm", "user-abcdefghijklmnop", "other-realm", client, kExpiresAt - 1, false},
      {"no source", "user-abcdefghijklmnop", "orbelune-native-direct", UDPAddr{}, kExpiresAt - 1, false},
      {"at expiry", "user-abcdefghijklmnop", "orbelune-native-direct", client, kExpiresAt, false},
      {"after expiry", "user-abcdefghijklmnop", "orbelune-native-direct", client, kExpiresAt + 1, false},
      {"not loopback", "user-abcdefghijklmnop", "orbelune-native-direct", addr("192.0.2.1", 40000),
       kExpiresAt - 1, false},
      {"unspecified", "user-abcdefghijklmnop", "orbelune-native-direct", addr("::", 40000), kExpiresAt - 1, false},
  };
  // The expiry itself is already too late: kExpiresAt - 1 is granted and kExpiresAt is refused.
  for (const Case& c : cases) {
    auto grant = policy_.authenticate(c.username, c.realm, c.source, c.now);
    ASSERT_EQ(grant.has_value(), c.want) << c.name;
    // A refusal carries no identity or key, so the checks below apply to granted rows only.
    if (!grant) continue;
    EXPECT_EQ(grant->identity, "user-abcdefghijklmnop");
    // RFC 8489 section 9.2.2: MD5(username ":" realm ":" password).
    EXPECT_EQ(grant->key, platform::stun::MakeLongTermKey("user-abcdefghijklmnop", "orbelune-native-direct",
                                                          "pass-abcdefghijklmnop"));
  }
}

// Only the peer's IP is passed, without a port, so these rows cannot tell two ports of the same
// peer apart. The client may be on either loopback family whatever the family of the peer is: ::1
// is allowed to reach an IPv4 peer.
TEST_F(PolicyTest, PermitsOnlyTheSelectedPeersIPFromLoopback) {
  const UDPAddr client = addr("127.0.0.1", 40000);
  struct Case {
    const char* name;
    UDPAddr client;
    IPAddr peer;
    bool want;
  } cases[] = {
      {"selected peer", client, *IPAddr::Parse("198.51.100.7"), true},
      {"mapped form of the peer", client, *IPAddr::Parse("::ffff:198.51.100.7"), true},
      {"IPv6 loopback client", addr("::1", 5), *IPAddr::Parse("198.51.100.7"), true},
      {"other IP", client, *IPAddr::Parse("198.51.100.8"), false},
      {"no IP", client, IPAddr(), false},
      {"client not loopback", addr("192.0.2.1", 40000), *IPAddr::Parse("198.51.100.7"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_.permitted(c.client, c.peer), c.want) << c.name;

  // An IPv4-mapped selected peer is matched by its plain IPv4 form too.
  const LoopbackPolicy mapped{"user-abcdefghijklmnop", "r", "pass-abcdefghijklmnop", kExpiresAt,
                              *IPAddr::Parse("::ffff:127.0.0.1")};
  EXPECT_TRUE(mapped.permitted(client, IPAddr::V4Loopback()));
}

TEST(IsLoopbackTest, ByAddressClass) {
  EXPECT_TRUE(isLoopback(addr("127.0.0.1", 1)));
  EXPECT_TRUE(isLoopback(addr("127.255.0.3", 1)));
  EXPECT_TRUE(isLoopback(addr("::1", 1)));
  EXPECT_FALSE(isLoopback(addr("::2", 1)));
  EXPECT_FALSE(isLoopback(addr("10.0.0.1", 1)));
  EXPECT_FALSE(isLoopback(UDPAddr{}));
}

}  // namespace
}  // namespace orbelune::adapter
