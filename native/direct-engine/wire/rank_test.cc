#include "wire/rank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbelune::wire {
namespace {

Endpoint ep(std::string type, std::string address, uint16_t port = 5000, std::string mapping = "") {
  return Endpoint{std::move(type), std::move(address), port, "udp", std::move(mapping)};
}

TEST(RankEndpoints, DocumentedExample) {
  const Endpoint g = ep("global-v6", "2001:470:1::5", 5000);
  const std::vector<Endpoint> in = {
      ep("host", "192.168.1.10", 5000), ep("host", "10.0.0.5", 5000), ep("srflx", "198.51.100.7", 5001),
      ep("srflx", "198.51.100.7", 5000), g,
  };
  const std::vector<Endpoint> want = {
      ep("srflx", "198.51.100.7", 5000), g, ep("host", "10.0.0.5", 5000), ep("srflx", "198.51.100.7", 5001),
      ep("host", "192.168.1.10", 5000),
  };
  const std::vector<Endpoint> before = in;
  EXPECT_EQ(RankEndpoints(in), want);
  EXPECT_EQ(canonicalEndpointList(in), want);
  EXPECT_EQ(in, before);  // the input is not changed
}

TEST(RankEndpoints, Cases) {
  std::vector<Endpoint> hosts40;
  for (int i = 39; i >= 0; --i) hosts40.push_back(ep("host", "10.0.0." + std::to_string(100 + i)));
  std::vector<Endpoint> hosts40Want(hosts40.rbegin(), hosts40.rbegin() + 16);

  // 20 srflx ports crowd out nothing: the first pass keeps one of each kind.
  std::vector<Endpoint> crowded;
  for (uint16_t p = 1; p <= 20; ++p) crowded.push_back(ep("srflx", "198.51.100.7", p));
  crowded.push_back(ep("host", "10.0.0.1"));
  crowded.push_back(ep("port-map", "203.0.113.1", 9, "pcp"));
  crowded.push_back(ep("relay", "10.9.9.9"));
  std::vector<Endpoint> crowdedWant = {ep("port-map", "203.0.113.1", 9, "pcp"), ep("srflx", "198.51.100.7", 1),
                                       ep("host", "10.0.0.1")};
  for (uint16_t p = 2; p <= 14; ++p) crowdedWant.push_back(ep("srflx", "198.51.100.7", p));

  const struct {
    const char* name;
    std::vector<Endpoint> in;
    std::vector<Endpoint> want;
  } cases[] = {
      {"empty", {}, {}},
      {"129 entries", std::vector<Endpoint>(129, ep("host", "10.0.0.1")), {}},
      {"128 identical keys keep one", std::vector<Endpoint>(128, ep("host", "10.0.0.1")), {ep("host", "10.0.0.1")}},
      {"srflx beats host of same key", {ep("host", "198.51.100.7"), ep("srflx", "198.51.100.7")},
       {ep("srflx", "198.51.100.7")}},
      {"40 hosts in address order", hosts40, hosts40Want},
      {"one pick per rank before the rest", crowded, crowdedWant},
      {"rank 4 after everything",
       {ep("relay", "1.1.1.1"), ep("host", "10.0.0.2"), ep("host", "10.0.0.1")},
       {ep("host", "10.0.0.1"), ep("host", "10.0.0.2"), ep("relay", "1.1.1.1")}},
      {"address compared as bytes",
       {ep("host", "9.0.0.1"), ep("host", "10.0.0.1"), ep("host", "fd00::1")},
       {ep("host", "10.0.0.1"), ep("host", "9.0.0.1"), ep("host", "fd00::1")}},
      {"port then mapping protocol",
       {ep("port-map", "203.0.113.1", 2, "upnp-igd"), ep("port-map", "203.0.113.1", 1, "upnp-igd"),
        ep("port-map", "203.0.113.2", 1, "nat-pmp"), ep("port-map", "203.0.113.2", 1, "pcp")},
       {ep("port-map", "203.0.113.1", 1, "upnp-igd"), ep("port-map", "203.0.113.1", 2, "upnp-igd"),
        ep("port-map", "203.0.113.2", 1, "nat-pmp")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RankEndpoints(c.in), c.want);
  }
}

TEST(RankEndpoints, TransportThenTypeBreakTies) {
  // Same key, so only the first in sorted order survives.
  const Endpoint udpRelay{"relay", "10.0.0.1", 1, "udp", ""};
  const Endpoint udpZzz{"zzz", "10.0.0.1", 1, "udp", ""};
  const Endpoint tcpZzz{"zzz", "10.0.0.1", 1, "tcp", ""};
  EXPECT_EQ(RankEndpoints(std::vector<Endpoint>{udpZzz, udpRelay}), std::vector<Endpoint>{udpRelay});
  EXPECT_EQ(RankEndpoints(std::vector<Endpoint>{udpRelay, tcpZzz}), std::vector<Endpoint>{tcpZzz});
}

}  // namespace
}  // namespace orbelune::wire
