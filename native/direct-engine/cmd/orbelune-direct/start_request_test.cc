// The start command's rules, the STUN URL rules and the family filter, as
// tables.
#include "cmd/orbelune-direct/start_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace orbelune::cmd {
namespace {

using platform::IPAddr;
using platform::UDPAddr;
using wire::Endpoint;

// A fixed time in Unix milliseconds, passed in as the current time so that the expiry cases do not
// depend on the system clock.
constexpr int64_t kNow = 1'700'000'000'000;
// 32 bytes take 43 characters of unpadded base64url: 43 times 6 is 258 bits, which leaves two
// spare bits in the last character. They must be zero in the canonical form.
const std::string kCapability = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

// The values are raw JSON text, so strings carry their own quotes and numbers do not. The expiry
// lies 60 s after kNow, well inside the 120 s limit, and "extensions" is left out because it is
// optional.
std::vector<platform::json::Member> validMembers() {
  return {
      {"v", "1"},
      {"type", R"("native-direct-start-v1")"},
      {"token", R"("Tok3n_with-32-characters_abcdefg")"},
      {"state", R"("descriptor")"},
      {"from", R"("alice")"},
      {"to", R"("bob")"},
      {"fromIncarnationId", R"("inc-a")"},
      {"toIncarnationId", R"("inc-b")"},
      {"attemptToken", R"("att-1")"},
      {"generation", "7"},
      {"expiresAt", std::to_string(kNow + 60'000)},
      {"eventId", R"("ev-1")"},
      {"capability", "\"" + kCapability + "\""},
      {"stunUrls", R"(["stun:192.0.2.7:3478","stun:stun.example"])"},
  };
}

LineMessage validStart() { return LineMessage(validMembers()); }

// The valid start with one member's raw value replaced; an empty value
// removes the member, an unknown member is added.
LineMessage withMember(std::string_view name, const std::string& raw) {
  auto members = validMembers();
  // The name must match exactly. A misspelt name in a table row would add a new member and leave
  // the intended one valid.
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.name == name; });
  if (it == members.end()) {
    members.push_back({std::string(name), raw});
  } else if (raw.empty()) {
    members.erase(it);
  } else {
    it->raw = raw;
  }
  return LineMessage(std::move(members));
}

TEST(DecodeStartTest, AcceptsAValidStart) {
  auto r = decodeStart(validStart(), kNow);
  ASSERT_TRUE(r.has_value());
  // Each string has a different value, so the comparison of the whole struct also catches a member
  // decoded into the wrong field, such as the two incarnations swapped.
  const StartRequest want{
      .State = "descriptor",
      .From = "alice",
      .To = "bob",
      .FromIncarnationID = "inc-a",
      .ToIncarnationID = "inc-b",
      .AttemptToken = "att-1",
      .Generation = 7,
      .ExpiresAt = kNow + 60'000,
      .EventID = "ev-1",
      .Capability = kCapability,
      .StunURLs = {"stun:192.0.2.7:3478", "stun:stun.example"},
      .Extensions = {},
  };
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(validStartMembers(validStart()));
}

// Each row changes a single member of a start that is otherwise valid, so a refusal can come only
// from the rule under test. The rows call decodeStart alone; an absent "state" is therefore
// refused by the decoder and not by the member set check.
TEST(DecodeStartTest, Rules) {
  struct Case {
    const char* name;
    const char* member;
    std::string raw;  // the member's new raw value; empty removes it
    bool ok;
  };
  // The longest identifier accepted; the row after it adds one byte to reach 129.
  const std::string longID(128, 'x');
  // Limits are tested on both sides, such as 120000 ms and 120001 ms ahead for the expiry. The
  // capability with a plus keeps its 43 characters, so its alphabet is at fault and not its
  // length. In the non-canonical one, the last character "8" (value 60, binary 111100) becomes "_"
  // (63, binary 111111), which sets the two spare bits. The largest generation, 2^64 - 1, would
  // not survive a signed 64-bit integer or a double.
  const Case cases[] = {
      {"state retire", "state", R"("retire")", false},
      {"state absent", "state", "", false},
      {"from with a space", "from", R"("al ice")", false},
      {"from of 128 bytes", "from", "\"" + longID + "\"", true},
      {"from of 129 bytes", "from", "\"" + longID + "x\"", false},
      {"to equal to from", "to", R"("alice")", false},
      {"to as a number", "to", "5", false},
      {"from incarnation empty", "fromIncarnationId", R"("")", false},
      {"to incarnation with a control byte", "toIncarnationId", R"("a\u0001")", false},
      {"attempt token with non-ASCII", "attemptToken", R"("att-\u00e9")", false},
      {"event id empty", "eventId", R"("")", false},
      {"capability of 42 characters", "capability", "\"" + kCapability.substr(1) + "\"", false},
      {"capability with a plus", "capability", "\"+" + kCapability.substr(1) + "\"", false},
      // The descriptor's rule: the canonical encoding of 32 bytes only.
      {"capability not canonical", "capability", "\"" + kCapability.substr(0, 42) + "_\"", false},
      {"generation 0", "generation", "0", false},
      {"generation negative", "generation", "-1", false},
      {"generation 1.0", "generation", "1.0", false},
      {"generation as text", "generation", R"("7")", false},
      {"generation null", "generation", "null", false},
      {"generation at the top of uint64", "generation", "18446744073709551615", true},
      {"expiry exactly 120 s ahead", "expiresAt", std::to_string(kNow + 120'000), true},
      {"expiry 120.001 s ahead", "expiresAt", std::to_string(kNow + 120'001), false},
      {"expiry now", "expiresAt", std::to_string(kNow), false},
      {"expiry in the past", "expiresAt", std::to_string(kNow - 1), false},
      {"expiry with an exponent", "expiresAt", "1.7e12", false},
      {"expiry null", "expiresAt", "null", false},
      {"one STUN URL", "stunUrls", R"(["stun:a"])", true},
      {"four STUN URLs", "stunUrls", R"(["stun:a","stun:b","stun:c","stun:d"])", true},
      {"five STUN URLs", "stunUrls", R"(["stun:a","stun:b","stun:c","stun:d","stun:e"])", false},
      {"no STUN URL", "stunUrls", "[]", false},
      {"STUN URLs null", "stunUrls", "null", false},
      {"STUN URLs as a string", "stunUrls", R"("stun:a")", false},
      {"a STUN URL that is a number", "stunUrls", R"(["stun:a",5])", false},
      {"the same URL twice", "stunUrls", R"(["stun:a","stun:a"])", false},
      {"one server in two spellings", "stunUrls", R"(["stun:server","stun:server:3478"])", true},
      {"an invalid URL after a valid one", "stunUrls", R"(["stun:a","stun:a/b"])", false},
      {"an empty list of extensions", "extensions", "[]", true},
      {"the port spray", "extensions", R"(["port-spray"])", true},
      {"an unknown extension", "extensions", R"(["port-spray","relay"])", false},
      {"an extension twice", "extensions", R"(["port-spray","port-spray"])", false},
      {"an extension in another case", "extensions", R"(["Port-Spray"])", false},
      {"extensions null", "extensions", "null", false},
      {"extensions as a string", "extensions", R"("port-spray")", false},
      {"an extension that is a number", "extensions", "[1]", false},
  };
  for (const Case& c : cases) {
    // The expectation compares two booleans, so without the row's name a failure would not show
    // which rule broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeStart(withMember(c.member, c.raw), kNow).has_value(), c.ok);
  }
}

TEST(DecodeStartTest, MemberSetIsExact) {
  // One member too many is refused even though the 14 required ones are all there.
  EXPECT_FALSE(validStartMembers(withMember("platform", R"("desktop")")));
  // One required member missing is refused as well, so the set is exact in both directions.
  EXPECT_FALSE(validStartMembers(withMember("eventId", "")));
  // The one optional member.
  EXPECT_TRUE(validStartMembers(withMember("extensions", R"(["port-spray"])")));
  auto start = decodeStart(withMember("extensions", R"(["port-spray"])"), kNow);
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(start->hasExtension(kExtensionPortSpray));
  // An absent member decodes to an empty list, so asking for the extension gives false and not an
  // error.
  EXPECT_FALSE(decodeStart(validStart(), kNow)->hasExtension(kExtensionPortSpray));
}

TEST(ValidSTUNURLTest, Rules) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The length rows sit at the limits: "stun:" alone has 5 bytes, one short of the minimum, and 5
  // + 251 gives exactly 256 while 5 + 252 is one too many. The scheme is matched by case, and a
  // leading space breaks the prefix. The bracketed literal without a port and "stun:server:" pass
  // as text, although ParseSTUNAddressTest shows that neither yields an address.
  const Case cases[] = {
      {"stun:", false},
      {"stun:a", true},
      {"STUN:a", false},
      {"Stun:a", false},
      {"stuns:a", false},
      {"turn:a", false},
      {" stun:a", false},
      {"stun:a@b", false},
      {"stun:user@server", false},
      {"stun:a/b", false},
      {"stun:a?transport=udp", false},
      {"stun:a#x", false},
      {"stun:a\\b", false},
      {"stun:a b", false},
      {"stun:a\tb", false},
      {"stun:a\rb", false},
      {"stun:a\nb", false},
      {"stun:[2001:db8::1]:3478", true},
      {"stun:[2001:db8::1]", true},
      {"stun:server:", true},
      {"stun:" + std::string(251, 'a'), true},
      {"stun:" + std::string(252, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validSTUNURL(c.url), c.ok) << "\"" << c.url << "\"";
  }
}

TEST(ParseSTUNAddressTest, Rules) {
  // Names never reach the system's resolver here.
  const platform::HostLookup lookup = [](const std::string& host) -> platform::Result<std::vector<IPAddr>> {
    // Only the scheme is cut off, so "stun:stun.example" must arrive here as "stun.example",
    // without the port.
    if (host == "stun.example") return std::vector<IPAddr>{*IPAddr::Parse("198.51.100.1")};
    if (host == "v6.example") return std::vector<IPAddr>{*IPAddr::Parse("2001:470::3")};
    // Every other name fails, which stands for a host that does not exist.
    return platform::Fail(platform::ErrNoSuchHost());
  };
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // The rows with an address cover the default port being added and a given port being kept, for
  // literals and for looked-up names. Port 65536 is the first value that does not fit in 16 bits.
  const Case cases[] = {
      {"stun:192.0.2.7", "192.0.2.7:3478"},
      {"stun:192.0.2.7:5349", "192.0.2.7:5349"},
      {"stun:stun.example", "198.51.100.1:3478"},
      {"stun:stun.example:19302", "198.51.100.1:19302"},
      {"stun:v6.example", "[2001:470::3]:3478"},
      {"stun:[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      // A bracketed literal needs its port; a trailing colon or port 0 give
      // no address, and neither does a name nobody knows.
      {"stun:[2001:db8::1]", std::nullopt},
      {"stun:server:", std::nullopt},
      {"stun:192.0.2.7:0", std::nullopt},
      {"stun:192.0.2.7:65536", std::nullopt},
      {"stun:unknown.example", std::nullopt},
      {"stun:a/b", std::nullopt},
      {"stun:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseSTUNAddress(platform::Context::Background(), c.url, lookup);
    // Both sides must agree on whether there is an address before the values are compared, because
    // the check below dereferences the expected one. A mismatch ends the test at this row.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->String(), *c.want);
    }
  }
}

// Port and transport are the same for each endpoint, so the entries below differ only in type and
// address, the two fields the filter reads.
Endpoint ep(std::string type, std::string address) {
  return Endpoint{.Type = std::move(type), .Address = std::move(address), .Port = 4000, .Transport = "udp",
                  .MappingProtocol = ""};
}

TEST(FilterEndpointsForFamilyTest, KeepsOneFamilyAndItsTypesInOrder) {
  const std::vector<Endpoint> list = {
      ep("global-v6", "2001:470::5"), ep("host", "192.0.2.1"),    ep("host", "fd00::5"),
      ep("srflx", "203.0.113.7"),     ep("host", "::ffff:192.0.2.9"), ep("host", "not-an-ip"),
      ep("host", "fe80::1%eth0"),     ep("port-map", "203.0.113.8"), ep("global-v6", "192.0.2.3"),
      ep("host", "10.0.0.1"),
  };
  EXPECT_EQ(filterEndpointsForFamily(list, false),
            (std::vector<Endpoint>{ep("host", "192.0.2.1"), ep("host", "10.0.0.1")}));
  // The result keeps the order of the list: "global-v6" comes first only because it stands first
  // there, not because its type is preferred.
  EXPECT_EQ(filterEndpointsForFamily(list, true),
            (std::vector<Endpoint>{ep("global-v6", "2001:470::5"), ep("host", "fd00::5"),
                                   ep("host", "::ffff:192.0.2.9")}));
  EXPECT_TRUE(filterEndpointsForFamily({}, true).empty());
}

}  // namespace
}  // namespace orbelune::cmd
