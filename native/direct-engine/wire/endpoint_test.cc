#include "wire/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orbelune::wire {
namespace {

using platform::Error;
using platform::IPAddr;
using platform::UDPAddr;

Endpoint ep(std::string type, std::string address, uint16_t port = 5000, std::string mapping = "",
            std::string transport = "udp") {
  return Endpoint{std::move(type), std::move(address), port, std::move(transport), std::move(mapping)};
}

IPAddr ip(std::string_view text) {
  auto parsed = IPAddr::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IPAddr());
}

struct ValidateCase {
  const char* name;
  Endpoint endpoint;
  const Error* want;  // nullptr: valid
};

TEST(EndpointValidate, RulesInOrder) {
  const std::string longV6 = "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:00001";
  const ValidateCase cases[] = {
      // Accepted addresses per type.
      {"host private v4", ep("host", "192.168.1.10"), nullptr},
      {"host public v4", ep("host", "198.51.100.7"), nullptr},
      {"host loopback", ep("host", "127.0.0.1"), nullptr},
      {"host unique local", ep("host", "fd00::1"), nullptr},
      {"host link local", ep("host", "fe80::1"), nullptr},
      {"host documentation v6", ep("host", "2001:db8::1"), nullptr},
      {"host mapped v4", ep("host", "::ffff:198.51.100.7"), nullptr},
      {"host mapped unspecified is not literally 0.0.0.0", ep("host", "::ffff:0.0.0.0"), nullptr},
      {"srflx public", ep("srflx", "198.51.100.7"), nullptr},
      {"srflx shared address space", ep("srflx", "100.64.0.1"), nullptr},
      {"srflx reserved 240/4", ep("srflx", "240.0.0.1"), nullptr},
      {"global-v6", ep("global-v6", "2001:470:1::5"), nullptr},
      {"global-v6 upper case", ep("global-v6", "2001:470:1::A"), nullptr},
      {"port-map v4", ep("port-map", "203.0.113.9", 4000, "pcp"), nullptr},
      {"port-map v6", ep("port-map", "2001:470::9", 4000, "upnp-igd"), nullptr},
      {"port-map nat-pmp", ep("port-map", "203.0.113.9", 4000, "nat-pmp"), nullptr},
      {"max port", ep("host", "10.0.0.1", 65535), nullptr},
      // Rule 1: transport.
      {"transport tcp", ep("host", "10.0.0.1", 5000, "", "tcp"), &ErrTransportNotUDP()},
      {"transport upper", ep("host", "10.0.0.1", 5000, "", "UDP"), &ErrTransportNotUDP()},
      {"transport before all else", ep("relay", "", 0, "x", ""), &ErrTransportNotUDP()},
      // Rule 2: port.
      {"port zero before address", ep("relay", "", 0), &ErrEndpointPortZero()},
      // Rule 3: address length.
      {"empty address", ep("host", ""), &ErrEndpointAddressBounded()},
      {"65-byte address", ep("host", std::string(65, '1')), &ErrEndpointAddressBounded()},
      {"65-byte v6 text", ep("host", longV6), &ErrEndpointAddressBounded()},
      // Rule 4: parse and unicast.
      {"64-byte garbage", ep("host", std::string(64, '1')), &ErrEndpointAddressNotUnicast()},
      {"hostname", ep("host", "example.com"), &ErrEndpointAddressNotUnicast()},
      {"leading zero", ep("host", "10.0.0.01"), &ErrEndpointAddressNotUnicast()},
      {"zone suffix", ep("host", "fe80::1%eth0"), &ErrEndpointAddressNotUnicast()},
      {"brackets", ep("host", "[fe80::1]"), &ErrEndpointAddressNotUnicast()},
      {"unspecified v4 before type", ep("relay", "0.0.0.0"), &ErrEndpointAddressNotUnicast()},
      {"unspecified v6", ep("host", "::"), &ErrEndpointAddressNotUnicast()},
      {"multicast v4", ep("host", "239.1.1.1"), &ErrEndpointAddressNotUnicast()},
      {"multicast v6", ep("host", "ff02::1"), &ErrEndpointAddressNotUnicast()},
      {"mapped multicast", ep("host", "::ffff:224.0.0.1"), &ErrEndpointAddressNotUnicast()},
      // Rule 5: type.
      {"unknown type", ep("relay", "10.0.0.1"), &ErrUnsupportedEndpointType()},
      {"type upper case", ep("HOST", "10.0.0.1"), &ErrUnsupportedEndpointType()},
      // Rule 6: global-v6.
      {"global-v6 documentation", ep("global-v6", "2001:db8::1"), &ErrGlobalV6NotGlobal()},
      {"global-v6 unique local", ep("global-v6", "fd00::1"), &ErrGlobalV6NotGlobal()},
      {"global-v6 link local", ep("global-v6", "fe80::1"), &ErrGlobalV6NotGlobal()},
      {"global-v6 ipv4", ep("global-v6", "198.51.100.7"), &ErrGlobalV6NotGlobal()},
      {"global-v6 mapped", ep("global-v6", "::ffff:198.51.100.7"), &ErrGlobalV6NotGlobal()},
      {"global-v6 4000::/3", ep("global-v6", "4000::1"), &ErrGlobalV6NotGlobal()},
      // Rule 7: srflx.
      {"srflx 172.31", ep("srflx", "172.31.255.255"), &ErrSrflxNotPublic()},
      {"srflx link local", ep("srflx", "169.254.1.1"), &ErrSrflxNotPublic()},
      {"srflx 10/8", ep("srflx", "10.1.2.3"), &ErrSrflxNotPublic()},
      {"srflx 192.168", ep("srflx", "192.168.0.1"), &ErrSrflxNotPublic()},
      {"srflx loopback", ep("srflx", "127.0.0.1"), &ErrSrflxNotPublic()},
      {"srflx broadcast", ep("srflx", "255.255.255.255"), &ErrSrflxNotPublic()},
      {"srflx mapped public", ep("srflx", "::ffff:198.51.100.7"), &ErrSrflxNotPublic()},
      {"srflx global v6", ep("srflx", "2001:470::1"), &ErrSrflxNotPublic()},
      // Rule 8: port-map.
      {"port-map private", ep("port-map", "192.168.1.1", 4000, "pcp"), &ErrPortMapNotPublic()},
      {"port-map documentation v6", ep("port-map", "2001:db8::1", 4000, "pcp"), &ErrPortMapNotPublic()},
      {"port-map mapped public v4", ep("port-map", "::ffff:198.51.100.7", 4000, "pcp"), &ErrPortMapNotPublic()},
      {"port-map class before protocol", ep("port-map", "10.0.0.1", 4000, "PCP"), &ErrPortMapNotPublic()},
      // Rule 9: host must not be global IPv6.
      {"host global v6", ep("host", "2001:470::1"), &ErrHostIsGlobalV6()},
      {"host global v6 before protocol", ep("host", "2001:470::1", 5000, "bogus"), &ErrHostIsGlobalV6()},
      // Rule 10: mapping protocol spelling.
      {"protocol upper case", ep("port-map", "203.0.113.9", 4000, "PCP"), &ErrUnsupportedMappingProtocol()},
      {"protocol unknown on host", ep("host", "10.0.0.1", 5000, "upnp"), &ErrUnsupportedMappingProtocol()},
      // Rule 11 and 12.
      {"port-map without protocol", ep("port-map", "203.0.113.9", 4000), &ErrPortMapNeedsProtocol()},
      {"host with protocol", ep("host", "10.0.0.1", 5000, "pcp"), &ErrMappingProtocolNotMapped()},
      {"srflx with protocol", ep("srflx", "198.51.100.7", 5000, "nat-pmp"), &ErrMappingProtocolNotMapped()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = c.endpoint.validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *c.want) << st.error().Message();
    }
  }
}

TEST(EndpointValidate, MessagesAreTheSystemTexts) {
  const std::pair<const Error*, const char*> texts[] = {
      {&ErrTransportNotUDP(), "native-direct: transport must be udp"},
      {&ErrEndpointPortZero(), "native-direct: endpoint port is zero"},
      {&ErrEndpointAddressBounded(), "native-direct: endpoint address is bounded"},
      {&ErrEndpointAddressNotUnicast(), "native-direct: endpoint address is not a unicast IP"},
      {&ErrUnsupportedEndpointType(), "native-direct: unsupported endpoint type"},
      {&ErrGlobalV6NotGlobal(), "native-direct: global-v6 candidate must be a public 2000::/3 address"},
      {&ErrSrflxNotPublic(), "native-direct: srflx candidate must be a public IPv4 address"},
      {&ErrPortMapNotPublic(), "native-direct: port-map candidate must be a public address"},
      {&ErrHostIsGlobalV6(), "native-direct: public IPv6 host must be global-v6"},
      {&ErrUnsupportedMappingProtocol(), "native-direct: unsupported mapping protocol"},
      {&ErrPortMapNeedsProtocol(), "native-direct: port-map endpoint needs mapping protocol"},
      {&ErrMappingProtocolNotMapped(), "native-direct: mapping protocol on non-mapped endpoint"},
      {&ErrEndpointCount(), "native-direct: endpoint count is bounded"},
      {&ErrCandidateInputCount(), "native-direct: candidate input count is bounded"},
      {&ErrDuplicateEndpoint(), "native-direct: duplicate endpoint"},
      {&ErrInvalidObservedAddress(), "native-direct: STUN returned invalid address"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err->Message(), text);
}

TEST(EndpointAddressClasses, PublicIPv4AndGlobalV6) {
  const struct {
    const char* address;
    bool publicV4;
    bool globalV6;
  } cases[] = {
      {"198.51.100.7", true, false},   {"100.64.0.1", true, false},   {"255.255.255.254", true, false},
      {"1.1.1.1", true, false},        {"0.0.0.0", false, false},     {"255.255.255.255", false, false},
      {"127.255.0.1", false, false},   {"224.0.0.1", false, false},   {"239.255.255.255", false, false},
      {"169.254.0.1", false, false},   {"10.255.0.1", false, false},  {"172.16.0.1", false, false},
      {"172.31.255.255", false, false}, {"172.32.0.1", true, false},  {"172.15.255.255", true, false},
      {"192.168.255.1", false, false}, {"192.169.0.1", true, false},  {"::ffff:198.51.100.7", false, false},
      {"2000::", false, true},         {"3fff:ffff::1", false, true}, {"2001:470::1", false, true},
      {"2001:db8::1", false, false},   {"2001:db9::1", false, true},  {"2001:db7::1", false, true},
      {"1fff::1", false, false},       {"4000::1", false, false},     {"fd00::1", false, false},
      {"fe80::1", false, false},       {"::1", false, false},         {"ff0e::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isPublicIPv4(ip(c.address)), c.publicV4);
    EXPECT_EQ(isGlobalV6(ip(c.address)), c.globalV6);
  }
  EXPECT_FALSE(isPublicIPv4(IPAddr()));
  EXPECT_FALSE(isGlobalV6(IPAddr()));
}

TEST(EndpointKey, UsesAddressTextAsWritten) {
  EXPECT_EQ(endpointKey(ep("srflx", "198.51.100.7", 5000)), "198.51.100.7:5000");
  EXPECT_EQ(endpointKey(ep("global-v6", "2001:470:1::5", 5000)), "[2001:470:1::5]:5000");
  EXPECT_EQ(endpointKey(ep("host", "::ffff:198.51.100.7", 5000)), "[::ffff:198.51.100.7]:5000");
  EXPECT_EQ(endpointKey(ep("host", "10.0.0.1", 65535)), "10.0.0.1:65535");
  EXPECT_NE(endpointKey(ep("host", "2001:DB8::1")), endpointKey(ep("host", "2001:db8::1")));
  // Type, transport and mapping protocol are not part of the key.
  EXPECT_EQ(endpointKey(ep("host", "198.51.100.7")), endpointKey(ep("port-map", "198.51.100.7", 5000, "pcp")));
}

TEST(EndpointMisc, MappingProtocolsAndTypeRanks) {
  for (const char* p : {"", "pcp", "nat-pmp", "upnp-igd"}) EXPECT_TRUE(validMappingProtocol(p)) << p;
  for (const char* p : {"PCP", "natpmp", "upnp", " pcp", "pcp "}) EXPECT_FALSE(validMappingProtocol(p)) << p;
  EXPECT_EQ(endpointTypeRank("port-map"), 0);
  EXPECT_EQ(endpointTypeRank("srflx"), 1);
  EXPECT_EQ(endpointTypeRank("global-v6"), 2);
  EXPECT_EQ(endpointTypeRank("host"), 3);
  EXPECT_EQ(endpointTypeRank("relay"), 4);
  EXPECT_EQ(endpointTypeRank(""), 4);
}

std::vector<Endpoint> distinctHosts(size_t n) {
  std::vector<Endpoint> out;
  for (size_t i = 0; i < n; ++i) out.push_back(ep("host", "10.0.0.1", static_cast<uint16_t>(1000 + i)));
  return out;
}

TEST(EndpointLists, Bounds) {
  const struct {
    size_t n;
    const Error* descriptor;  // validateEndpoints
    const Error* candidates;  // validateEndpointValues
  } cases[] = {
      {0, &ErrEndpointCount(), &ErrCandidateInputCount()},
      {1, nullptr, nullptr},
      {16, nullptr, nullptr},
      {17, &ErrEndpointCount(), nullptr},
      {128, &ErrEndpointCount(), nullptr},
      {129, &ErrEndpointCount(), &ErrCandidateInputCount()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto list = distinctHosts(c.n);
    const auto d = validateEndpoints(list);
    const auto v = validateEndpointValues(list);
    if (c.descriptor) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), *c.descriptor);
    } else {
      EXPECT_TRUE(d.has_value());
    }
    if (c.candidates) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *c.candidates);
    } else {
      EXPECT_TRUE(v.has_value());
    }
  }
}

TEST(EndpointLists, FirstFailureInListOrder) {
  const struct {
    const char* name;
    std::vector<Endpoint> list;
    const Error* want;
  } cases[] = {
      {"same key different type", {ep("host", "198.51.100.7"), ep("srflx", "198.51.100.7")}, &ErrDuplicateEndpoint()},
      {"mapped and plain differ", {ep("host", "::ffff:198.51.100.7"), ep("srflx", "198.51.100.7")}, nullptr},
      {"case differs", {ep("host", "2001:DB8::1"), ep("host", "2001:db8::1")}, nullptr},
      {"same address other port", {ep("host", "10.0.0.1", 1), ep("host", "10.0.0.1", 2)}, nullptr},
      // The duplicate comes before the invalid endpoint, so it wins.
      {"duplicate before invalid",
       {ep("host", "10.0.0.1"), ep("host", "10.0.0.1"), ep("host", "10.0.0.2", 0)},
       &ErrDuplicateEndpoint()},
      // The invalid endpoint comes first even though a duplicate follows.
      {"invalid before duplicate",
       {ep("host", "10.0.0.1"), ep("srflx", "10.0.0.2"), ep("host", "10.0.0.1")},
       &ErrSrflxNotPublic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto st : {validateEndpoints(c.list), validateEndpointValues(c.list)}) {
      if (c.want) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), *c.want);
      } else {
        EXPECT_TRUE(st.has_value()) << st.error().Message();
      }
    }
  }
}

TEST(NormalizeEndpoint, ObservedAddresses) {
  const struct {
    const char* name;
    UDPAddr addr;
    const char* type;
    const char* mapping;
    std::optional<Endpoint> want;  // nullopt: fails with wantErr
    const Error* wantErr;
  } cases[] = {
      {"srflx default type", {ip("198.51.100.7"), 5000}, "", "", ep("srflx", "198.51.100.7"), nullptr},
      {"mapped v4 written as v4", {ip("::ffff:198.51.100.7"), 5000}, "srflx", "", ep("srflx", "198.51.100.7"), nullptr},
      {"mapped private host stays host", {ip("::ffff:10.0.0.1"), 5000}, "host", "", ep("host", "10.0.0.1"), nullptr},
      {"v6 srflx turns global-v6", {ip("2001:470:0:0::5"), 5000}, "", "", ep("global-v6", "2001:470::5"), nullptr},
      {"v6 host turns global-v6", {ip("2001:470::5"), 7}, "host", "", ep("global-v6", "2001:470::5", 7), nullptr},
      {"canonical v6 text", {ip("2001:0470:0000:0000:0000:0000:00AB:0001"), 1}, "", "",
       ep("global-v6", "2001:470::ab:1", 1), nullptr},
      {"port-map keeps protocol", {ip("203.0.113.9"), 4000}, "port-map", "pcp",
       ep("port-map", "203.0.113.9", 4000, "pcp"), nullptr},
      {"v6 port-map keeps its type", {ip("2001:470::9"), 4000}, "port-map", "nat-pmp",
       ep("port-map", "2001:470::9", 4000, "nat-pmp"), nullptr},
      {"unique local becomes global-v6 and fails", {ip("fd00::1"), 5000}, "srflx", "", std::nullopt,
       &ErrGlobalV6NotGlobal()},
      {"private srflx fails", {ip("192.168.1.1"), 5000}, "", "", std::nullopt, &ErrSrflxNotPublic()},
      {"port zero", {ip("198.51.100.7"), 0}, "srflx", "", std::nullopt, &ErrInvalidObservedAddress()},
      {"no ip", {IPAddr(), 5000}, "host", "", std::nullopt, &ErrInvalidObservedAddress()},
      {"unspecified", {IPAddr::V4Any(), 5000}, "host", "", std::nullopt, &ErrEndpointAddressNotUnicast()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = normalizeEndpoint(c.addr, c.type, c.mapping);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.wantErr);
    }
  }
}

TEST(EndpointToUDPAddr, ParsesAddressText) {
  EXPECT_EQ(endpointToUDPAddr(ep("srflx", "198.51.100.7", 5000)), (UDPAddr{ip("198.51.100.7"), 5000}));
  EXPECT_EQ(endpointToUDPAddr(ep("global-v6", "2001:470::5", 9)), (UDPAddr{ip("2001:470::5"), 9}));
  const UDPAddr mapped = endpointToUDPAddr(ep("host", "::ffff:10.0.0.1", 1));
  EXPECT_TRUE(mapped.ip.Is4In6());
  const UDPAddr zoned = endpointToUDPAddr(ep("host", "fe80::1%eth0", 1));
  EXPECT_FALSE(zoned.ip.IsValid());
  EXPECT_EQ(zoned.port, 1);
}

}  // namespace
}  // namespace orbelune::wire
