#include "platform/netaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace orbelune::platform {
namespace {

struct ParseCase {
  std::string text;
  std::string canonical;  // empty: the text is refused
  int family = 0;         // 4 or 6 when accepted
};

TEST(IPAddrTest, ParseAndFormat) {
  const ParseCase cases[] = {
      // IPv4: four decimal parts 0-255, no leading zeros.
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"10.0.0.1", "10.0.0.1", 4},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.3.00", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"1.2.3.1000", ""},
      {"1..2.3", ""},
      {"1.2.3.4.", ""},
      {".1.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"+1.2.3.4", ""},
      {"0x1.2.3.4", ""},
      {"", ""},
      // IPv6: RFC 5952 output (lower case, longest zero run compressed,
      // first run on a tie, a single zero group never compressed).
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"2001:DB8::1", "2001:db8::1", 6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},
      {"1:0:0:0:0:0:0:0", "1::", 6},
      {"0:0:0:0:0:0:0:0", "::", 6},
      {"fe80::1", "fe80::1", 6},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 6},
      {"FFFF::ABCD", "ffff::abcd", 6},
      // IPv4-mapped keeps the 16-byte form and the dotted tail.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 6},
      {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6},
      {"::ffff:01.2.3.4", ""},
      {"::ffff:1.2.3", ""},
      {"::1.2.3.4:5", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      // Refused IPv6 forms.
      {":::", ""},
      {":", ""},
      {":1::", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"1:", ""},
      {"1::2:", ""},
      {"12345::1", ""},
      {"::00001", ""},
      {"g::1", ""},
      {"fe80::1%eth0", ""},
      {"fe80::1%1", ""},
      {"[::1]", ""},
      {" ::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    const auto ip = IPAddr::Parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(ip.has_value()) << ip->String();
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), c.canonical);
    EXPECT_EQ(ip->Is4(), c.family == 4);
    EXPECT_EQ(ip->Is6(), c.family == 6);
    EXPECT_EQ(ip->Bytes().size(), c.family == 4 ? 4u : 16u);
    // The canonical text parses back to the same value.
    EXPECT_EQ(IPAddr::Parse(c.canonical), ip);
  }
}

TEST(IPAddrTest, FormsAreKept) {
  const IPAddr v4 = *IPAddr::Parse("1.2.3.4");
  const IPAddr mapped = *IPAddr::Parse("::ffff:1.2.3.4");
  EXPECT_NE(v4, mapped);
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.As16(), mapped);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(mapped.As16(), mapped);
  EXPECT_EQ(v4.Bytes16(), mapped.Bytes16());
  const IPAddr v6 = *IPAddr::Parse("2001:db8::1");
  EXPECT_EQ(v6.Unmap(), v6);
  EXPECT_EQ(v6.As16(), v6);
  EXPECT_EQ(IPAddr::V4(1, 2, 3, 4), v4);
  EXPECT_EQ(IPAddr::V6Loopback().String(), "::1");
  EXPECT_EQ(IPAddr::V6Any().String(), "::");
  EXPECT_EQ(IPAddr::V4Any().String(), "0.0.0.0");
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_TRUE(IPAddr().Bytes().empty());
}

// Bits: unspecified, loopback, multicast, link-local unicast, link-local
// multicast, private, global unicast.
enum : unsigned {
  kUnspec = 1,
  kLoop = 2,
  kMcast = 4,
  kLLU = 8,
  kLLM = 16,
  kPriv = 32,
  kGlobal = 64,
};

TEST(IPAddrTest, Classes) {
  const struct {
    const char* text;
    unsigned classes;
  } cases[] = {
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"127.0.0.1", kLoop},
      {"127.255.0.9", kLoop},
      {"::1", kLoop},
      {"224.0.0.1", kMcast | kLLM},
      {"239.1.2.3", kMcast},
      {"ff02::1", kMcast | kLLM},
      {"ff05::1", kMcast},
      {"169.254.3.4", kLLU},
      {"fe80::1", kLLU},
      {"febf::1", kLLU},
      {"fec0::1", kGlobal},
      {"10.1.2.3", kPriv | kGlobal},
      {"172.16.0.1", kPriv | kGlobal},
      {"172.31.255.255", kPriv | kGlobal},
      {"172.32.0.1", kGlobal},
      {"192.168.1.20", kPriv | kGlobal},
      {"fd00::5", kPriv | kGlobal},
      {"fc00::1", kPriv | kGlobal},
      {"255.255.255.255", 0},
      {"198.51.100.7", kGlobal},
      {"100.64.0.1", kGlobal},
      {"2001:470:1::5", kGlobal},
      {"2001:db8::5", kGlobal},
      // IPv4-mapped addresses are classified by their IPv4 address.
      {"::ffff:0.0.0.0", kUnspec},
      {"::ffff:127.0.0.1", kLoop},
      {"::ffff:224.0.0.1", kMcast | kLLM},
      {"::ffff:169.254.1.1", kLLU},
      {"::ffff:10.0.0.1", kPriv | kGlobal},
      {"::ffff:255.255.255.255", 0},
      {"::ffff:198.51.100.7", kGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = IPAddr::Parse(c.text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->IsUnspecified(), (c.classes & kUnspec) != 0);
    EXPECT_EQ(ip->IsLoopback(), (c.classes & kLoop) != 0);
    EXPECT_EQ(ip->IsMulticast(), (c.classes & kMcast) != 0);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), (c.classes & kLLU) != 0);
    EXPECT_EQ(ip->IsLinkLocalMulticast(), (c.classes & kLLM) != 0);
    EXPECT_EQ(ip->IsPrivate(), (c.classes & kPriv) != 0);
    EXPECT_EQ(ip->IsGlobalUnicast(), (c.classes & kGlobal) != 0);
  }
  EXPECT_FALSE(IPAddr().IsGlobalUnicast());
  EXPECT_FALSE(IPAddr().IsUnspecified());
}

TEST(UDPAddrTest, ParseAndFormat) {
  const struct {
    std::string text;
    std::string canonical;  // empty: refused
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:3478", "[::1]:3478"},
      {"[2001:DB8::1]:1", "[2001:db8::1]:1"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:080", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:+1", ""},
      {"1.2.3.4:8 0", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"[::1]80", ""},
      {"[1.2.3.4]:80", ""},
      {"[fe80::1%eth0]:80", ""},
      {"localhost:80", ""},
      {":80", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    const auto addr = UDPAddr::Parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(addr.has_value());
      continue;
    }
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->String(), c.canonical);
    EXPECT_EQ(UDPAddr::Parse(c.canonical), addr);
  }
}

TEST(UDPAddrTest, SockaddrRoundTrip) {
  for (const char* text : {"1.2.3.4:80", "[::1]:3478", "[::ffff:1.2.3.4]:9", "[fe80::1]:65535", "0.0.0.0:0"}) {
    SCOPED_TRACE(text);
    const UDPAddr addr = *UDPAddr::Parse(text);
    sockaddr_storage ss;
    const socklen_t len = addr.ToSockaddr(ss);
    if (addr.ip.Is4()) {
      ASSERT_EQ(len, sizeof(sockaddr_in));
      EXPECT_EQ(ss.ss_family, AF_INET);
    } else {
      ASSERT_EQ(len, sizeof(sockaddr_in6));
      EXPECT_EQ(ss.ss_family, AF_INET6);
    }
    const auto back = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, addr);
  }
}

TEST(UDPAddrTest, SockaddrRefusals) {
  sockaddr_storage ss;
  EXPECT_EQ(UDPAddr{}.ToSockaddr(ss), 0u);
  EXPECT_FALSE(UDPAddr::FromSockaddr(nullptr, sizeof(ss)).has_value());
  const UDPAddr v6 = *UDPAddr::Parse("[::1]:1");
  const socklen_t len = v6.ToSockaddr(ss);
  EXPECT_FALSE(UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1).has_value());
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof(ss)).has_value());
}

}  // namespace
}  // namespace orbelune::platform
