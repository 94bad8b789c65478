#include "portmap/discover_desktop/ssdp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orbelune::portmap {
namespace {

using platform::IPAddr;

TEST(Ssdp, AnswerFields) {
  struct Case {
    const char* name;
    std::string datagram;
    std::optional<std::string> wantLocation;  // nullopt: refused
  };
  const std::string st = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  const Case cases[] = {
      {"typical", "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n" + st +
                      "USN: uuid:1\r\nEXT:\r\nLOCATION: http://192.0.2.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.0.2.1:5000/rootDesc.xml"},
      {"names in any case, blanks trimmed", "HTTP/1.1 200 OK\r\nst:  x \r\nLocation:\thttp://192.0.2.1/d \r\n\r\n",
       "http://192.0.2.1/d"},
      {"no reason phrase", "HTTP/1.1 200\r\n" + st + "LOCATION: http://192.0.2.1/\r\n\r\n", "http://192.0.2.1/"},
      {"not a 200", "HTTP/1.1 404 Not Found\r\n" + st + "LOCATION: http://192.0.2.1/\r\n\r\n", std::nullopt},
      {"2000 is no 200", "HTTP/1.1 2000 OK\r\n" + st + "LOCATION: http://192.0.2.1/\r\n\r\n", std::nullopt},
      {"a search, not an answer", "M-SEARCH * HTTP/1.1\r\n" + st + "LOCATION: http://192.0.2.1/\r\n\r\n",
       std::nullopt},
      {"location twice", "HTTP/1.1 200 OK\r\n" + st + "LOCATION: http://192.0.2.1/\r\nLOCATION: http://192.0.2.9/\r\n\r\n",
       std::nullopt},
      {"empty location", "HTTP/1.1 200 OK\r\n" + st + "LOCATION:\r\n\r\n", std::nullopt},
      {"no location", "HTTP/1.1 200 OK\r\n" + st + "\r\n", std::nullopt},
      {"no search target", "HTTP/1.1 200 OK\r\nLOCATION: http://192.0.2.1/\r\n\r\n", std::nullopt},
      {"a line without a colon", "HTTP/1.1 200 OK\r\n" + st + "junk\r\nLOCATION: http://192.0.2.1/\r\n\r\n",
       std::nullopt},
      {"no end of the head", "HTTP/1.1 200 OK\r\n" + st + "LOCATION: http://192.0.2.1/\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseSsdpAnswer(c.datagram);
    ASSERT_EQ(got.has_value(), c.wantLocation.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->location, *c.wantLocation) << c.name;
    }
  }
}

TEST(Ssdp, DescriptionURLs) {
  struct Case {
    const char* url;
    std::optional<std::string> wantHost;  // nullopt: refused
    uint16_t wantPort = 0;
    std::string wantPath = "";
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", 5000, "/rootDesc.xml"},
      {"http://10.0.0.1/desc", "10.0.0.1", 80, "/desc"},
      {"HTTP://192.0.2.1:49152", "192.0.2.1", 49152, "/"},
      {"http://[fe80::1%25eth0]:5000/d", "fe80::1", 5000, "/d"},
      {"http://[2001:db8::1]/", "2001:db8::1", 80, "/"},
      {"http://router.local:5000/rootDesc.xml", std::nullopt},  // a name, not the address that answered
      {"ftp://192.168.1.1/desc", std::nullopt},
      {"192.168.1.1", std::nullopt},
      {"http://user@192.0.2.1/", std::nullopt},
      {"http://192.0.2.1:0/", std::nullopt},
      {"http://192.0.2.1:65536/", std::nullopt},
      {"http://192.0.2.1:/", std::nullopt},
      {"http://192.0.2.1:80x/", std::nullopt},
      {"http://[2001:db8::1/", std::nullopt},
      {"http://[2001:db8::1]x/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseHttpURL(c.url);
    ASSERT_EQ(got.has_value(), c.wantHost.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->host.String(), *c.wantHost) << c.url;
    EXPECT_EQ(got->port, c.wantPort) << c.url;
    EXPECT_EQ(got->path, c.wantPath) << c.url;
  }
}

// A machine with loopback, a LAN interface 192.0.2.2/24, a link-local
// address 169.254.7.7/16 on it too, and a down interface on 10.9.0.2/16.
std::vector<platform::Interface> machine() {
  platform::Interface lo;
  lo.name = "lo";
  lo.up = true;
  lo.loopback = true;
  lo.addrs = std::vector<platform::InterfaceAddr>{{IPAddr::V4Loopback(), 8}, {*IPAddr::Parse("::1"), 128}};
  platform::Interface lan;
  lan.name = "eth0";
  lan.up = true;
  lan.addrs = std::vector<platform::InterfaceAddr>{{IPAddr::V4(192, 0, 2, 2), 24}, {IPAddr::V4(169, 254, 7, 7), 16}};
  platform::Interface down;
  down.name = "eth1";
  down.addrs = std::vector<platform::InterfaceAddr>{{IPAddr::V4(10, 9, 0, 2), 16}};
  platform::Interface broken;
  broken.name = "eth2";
  broken.up = true;
  broken.addrs = platform::Fail("no addresses");
  return {lo, lan, down, broken};
}

// What the description parser is handed: rebuilt from an IPv4 LOCATION
// whose path holds only unreserved characters and slashes.
TEST(Ssdp, DescriptionURLIsRebuiltFromPlainParts) {
  const struct {
    const char* location;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"http://192.0.2.1:5000/rootDesc.xml", "http://192.0.2.1:5000/rootDesc.xml"},
      {"HTTP://192.0.2.1/a/b_c-d~e.xml", "http://192.0.2.1:80/a/b_c-d~e.xml"},
      {"http://[fe80::1%25eth0]:5000/x.xml", nullptr},
      {"http://[2001:db8::1]:5000/x.xml", nullptr},
      {"http://192.0.2.1:5000/a%25b.xml", nullptr},
      {"http://192.0.2.1:5000/[x]", nullptr},
      {"http://192.0.2.1:5000/x?y=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto url = parseHttpURL(c.location);
    const auto got = url ? descriptionURL(*url) : std::nullopt;
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Ssdp, ResponderMustBeAnotherDeviceOnAnAttachedNetwork) {
  struct Case {
    const char* responder;
    bool want;
  };
  const Case cases[] = {
      {"192.0.2.1", true},           // the LAN's gateway
      {"192.0.2.200", true},         //
      {"::ffff:192.0.2.1", true},    // as a dual-stack socket reports it
      {"169.254.1.1", true},         // link-local, attached
      {"192.0.2.2", false},          // this host itself
      {"127.0.0.1", false},          // loopback
      {"127.0.0.2", false},          //
      {"198.51.100.1", false},       // another network: only reached through a router
      {"10.9.0.1", false},           // the network of an interface that is down
      {"192.0.2.0", false},          // the LAN's network address
      {"192.0.2.255", false},        // its broadcast address
      {"255.255.255.255", false},    //
      {"239.255.255.250", false},    // the SSDP group
      {"0.0.0.0", false},            //
      {"fe80::1", false},            // the search is IPv4 only
  };
  const auto interfaces = machine();
  for (const auto& c : cases) {
    EXPECT_EQ(validGatewayResponder(*IPAddr::Parse(c.responder), interfaces), c.want) << c.responder;
  }
  EXPECT_FALSE(validGatewayResponder(IPAddr(), interfaces));
}

}  // namespace
}  // namespace orbelune::portmap
