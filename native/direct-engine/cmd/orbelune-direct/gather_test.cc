// Local candidate gathering over scripted interface lists, the public IPv6
// class, de-duplication, the gateway mapping step and port predictions.
#include "cmd/orbelune-direct/gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/context.h"
#include "portmap/gateway/mapping.h"

namespace orbelune::cmd {
namespace {

using platform::Context;
using platform::Interface;
using platform::InterfaceAddr;
using platform::IPAddr;
using platform::Result;
using wire::Endpoint;

Endpoint ep(std::string type, std::string address, uint16_t port = 4000, std::string protocol = "") {
  return Endpoint{.Type = std::move(type), .Address = std::move(address), .Port = port, .Transport = "udp",
                  .MappingProtocol = std::move(protocol)};
}

Interface iface(std::string name, bool up, std::vector<std::string> addrs, bool loopback = false) {
  Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  std::vector<InterfaceAddr> list;
  for (const auto& a : addrs) list.push_back(InterfaceAddr{.ip = *IPAddr::Parse(a), .prefixLen = 24});
  i.addrs = std::move(list);
  return i;
}

platform::InterfaceLister lister(std::vector<Interface> interfaces, int* calls = nullptr) {
  return [interfaces = std::move(interfaces), calls]() -> Result<std::vector<Interface>> {
    if (calls != nullptr) ++*calls;
    return interfaces;
  };
}

// n distinct usable IPv4 addresses.
std::vector<std::string> manyAddresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
  return out;
}

TEST(LocalEndpointsTest, ScriptedMachines) {
  Interface failing = iface("wlan0", true, {});
  failing.addrs = platform::Fail(platform::Error::New("no addresses"));
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {"one interface of mixed addresses",
       {iface("eth0", true, {"192.168.1.20", "fe80::1", "fd00::5", "2001:470:1::5"})},
       {ep("global-v6", "2001:470:1::5"), ep("host", "192.168.1.20"), ep("host", "fd00::5"), ep("host", "fe80::1")}},
      {"a documentation IPv6 address stays a host", {iface("eth0", true, {"2001:db8::5"})}, {ep("host", "2001:db8::5")}},
      {"a down interface gives nothing",
       {iface("eth0", false, {"192.0.2.1", "2001:470::1"}), iface("eth1", true, {"198.51.100.4"})},
       {ep("host", "198.51.100.4")}},
      {"the same address on two interfaces", {iface("a", true, {"10.0.0.1"}), iface("b", true, {"10.0.0.1"})},
       {ep("host", "10.0.0.1")}},
      {"loopback is walked, its loopback addresses skipped",
       {iface("lo", true, {"127.0.0.1", "::1", "192.0.2.9"}, true)},
       {ep("host", "192.0.2.9")}},
      {"unspecified and multicast addresses are skipped",
       {iface("eth0", true, {"0.0.0.0", "::", "224.0.0.251", "ff02::1", "169.254.3.4"})},
       {ep("host", "169.254.3.4")}},
      {"an interface whose addresses cannot be listed is skipped",
       {failing, iface("eth0", true, {"192.0.2.1"})},
       {ep("host", "192.0.2.1")}},
      {"no interface at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localEndpoints(4000, lister(c.interfaces)), c.want);
  }
}

TEST(LocalEndpointsTest, Bounds) {
  int calls = 0;
  EXPECT_TRUE(localEndpoints(0, lister({iface("eth0", true, {"192.0.2.1"})}, &calls)).empty());
  EXPECT_TRUE(localEndpoints(65536, lister({iface("eth0", true, {"192.0.2.1"})}, &calls)).empty());
  EXPECT_EQ(calls, 0) << "interfaces were listed for a port out of range";

  EXPECT_EQ(localEndpoints(65535, lister({iface("eth0", true, {"192.0.2.1"})})),
            (std::vector<Endpoint>{ep("host", "192.0.2.1", 65535)}));
  EXPECT_EQ(localEndpoints(4000, lister({iface("eth0", true, manyAddresses(20))})).size(), 16u);
  EXPECT_EQ(localEndpoints(4000, lister({iface("eth0", true, manyAddresses(128))})).size(), 16u);
  EXPECT_TRUE(localEndpoints(4000, lister({iface("eth0", true, manyAddresses(129))})).empty());

  const platform::InterfaceLister broken = []() -> Result<std::vector<Interface>> {
    return platform::Fail(platform::Error::New("netlink refused"));
  };
  EXPECT_TRUE(localEndpoints(4000, broken).empty());
}

// Interface addresses are classed by the endpoint rule itself, so every
// "global-v6" candidate made here passes validation.
TEST(GlobalV6ClassTest, InterfaceAddresses) {
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"2001:470:1::5", true}, {"2a00:1450::1", true},   {"3fff:ffff::1", true},   {"2001:db8::5", false},
      {"2001:db9::5", true},   {"4000::1", false},       {"1fff::1", false},       {"fd00::5", false},
      {"fc00::1", false},      {"fe80::1", false},       {"ff0e::1", false},       {"::1", false},
      {"::", false},           {"::ffff:8.8.8.8", false}, {"8.8.8.8", false},     {"64:ff9b::808:808", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::isGlobalV6(*IPAddr::Parse(c.address)), c.want) << c.address;
  }
}

TEST(DeduplicateEndpointsTest, FirstOfEachKeyWinsThenRanks) {
  const Endpoint host = ep("host", "198.51.100.7", 5000);
  const Endpoint srflx = ep("srflx", "198.51.100.7", 5000);
  EXPECT_EQ(deduplicateEndpoints(std::vector<Endpoint>{host, srflx}), std::vector<Endpoint>{host});
  EXPECT_EQ(deduplicateEndpoints(std::vector<Endpoint>{srflx, host}), std::vector<Endpoint>{srflx});
  const Endpoint other = ep("srflx", "203.0.113.9", 5000);
  EXPECT_EQ(deduplicateEndpoints(std::vector<Endpoint>{host, other, host}), (std::vector<Endpoint>{other, host}));
  EXPECT_TRUE(deduplicateEndpoints({}).empty());
}

// A port mapper whose Map runs a scripted function.
class ScriptedMapper : public portmap::DirectPortMapper {
 public:
  using MapFunc = std::function<Result<portmap::Mapping>(const Context&, uint16_t)>;
  explicit ScriptedMapper(MapFunc map) : map_(std::move(map)) {}
  platform::Status Close() override { return platform::Ok(); }
  Result<portmap::Mapping> Map(const Context& ctx, uint16_t port) override {
    ++calls;
    return map_(ctx, port);
  }
  int calls = 0;

 private:
  MapFunc map_;
};

portmap::Mapping mappingOf(uint16_t internal) {
  return portmap::Mapping{.Endpoint = ep("port-map", "203.0.113.1", 61000, "pcp"),
                          .InternalPort = internal,
                          .ExternalPort = 61000,
                          .Protocol = "pcp",
                          .ExpiresAt = 0};
}

TEST(AppendPortMapCandidateTest, AppendsTheMappingOrNothing) {
  const std::vector<Endpoint> list = {ep("host", "192.0.2.1")};
  ScriptedMapper ok([](const Context&, uint16_t port) -> Result<portmap::Mapping> { return mappingOf(port); });
  ScriptedMapper failing(
      [](const Context&, uint16_t) -> Result<portmap::Mapping> { return platform::Fail(platform::Error::New("no")); });

  EXPECT_EQ(appendPortMapCandidate(nullptr, nullptr, 4000, list), list);
  EXPECT_EQ(appendPortMapCandidate(nullptr, &ok, 0, list), list);
  EXPECT_EQ(ok.calls, 0);
  EXPECT_EQ(appendPortMapCandidate(nullptr, &ok, 4000, list),
            (std::vector<Endpoint>{ep("host", "192.0.2.1"), ep("port-map", "203.0.113.1", 61000, "pcp")}));
  EXPECT_EQ(appendPortMapCandidate(nullptr, &failing, 4000, list), list);
}

TEST(AppendPortMapCandidateTest, MappingIsBoundedByThreeSecondsAndTheCaller) {
  // A parent that ends first bounds the mapping.
  auto [parent, cancelParent] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  std::optional<platform::MonoTime> seen;
  ScriptedMapper recorder([&](const Context& ctx, uint16_t) -> Result<portmap::Mapping> {
    seen = ctx.Deadline();
    return platform::Fail(platform::Error::New("no gateway"));
  });
  static_cast<void>(appendPortMapCandidate(&parent, &recorder, 4000, {}));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, *parent.Deadline());
  cancelParent();

  // A gateway that never answers: the mapping's context ends by itself, and
  // the list comes back unchanged.
  std::optional<platform::Error> ended;
  ScriptedMapper silent([&](const Context& ctx, uint16_t) -> Result<portmap::Mapping> {
    platform::Signal never;
    EXPECT_FALSE(never.Wait(ctx));
    ended = ctx.Err();
    return platform::Fail(*ctx.Err());
  });
  const std::vector<Endpoint> list = {ep("host", "192.0.2.1")};
  EXPECT_EQ(appendPortMapCandidate(nullptr, &silent, 4000, list), list);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, platform::ErrDeadlineExceeded());
}

TEST(AppendBoundedPortPredictionsTest, AddsNewValidPredictions) {
  const std::vector<Endpoint> base = {ep("host", "192.0.2.1", 4000)};
  const Endpoint o500 = ep("srflx", "198.51.100.7", 500), o501 = ep("srflx", "198.51.100.7", 501);

  EXPECT_EQ(appendBoundedPortPredictions(std::vector<Endpoint>{o500}, base), base);
  EXPECT_EQ(appendBoundedPortPredictions(std::vector<Endpoint>{o500, o501}, base),
            (std::vector<Endpoint>{base[0], ep("srflx", "198.51.100.7", 502), ep("srflx", "198.51.100.7", 503),
                                   ep("srflx", "198.51.100.7", 504), ep("srflx", "198.51.100.7", 505)}));
  // A prediction already listed is not added twice.
  std::vector<Endpoint> listed = base;
  listed.push_back(ep("srflx", "198.51.100.7", 503));
  EXPECT_EQ(appendBoundedPortPredictions(std::vector<Endpoint>{o500, o501}, listed).size(), listed.size() + 3);
  // Private observations predict nothing usable.
  EXPECT_EQ(appendBoundedPortPredictions(
                std::vector<Endpoint>{ep("srflx", "10.0.0.1", 500), ep("srflx", "10.0.0.1", 501)}, base),
            base);
}

TEST(ValidPredictedEndpointTest, Rules) {
  struct Case {
    const char* name;
    Endpoint ep;
    bool want;
  };
  Endpoint tcp = ep("srflx", "198.51.100.7");
  tcp.Transport = "tcp";
  const Case cases[] = {
      {"public IPv4 srflx", ep("srflx", "198.51.100.7"), true},
      {"private address", ep("srflx", "10.0.0.1"), false},
      {"port 0", ep("srflx", "198.51.100.7", 0), false},
      {"host type", ep("host", "198.51.100.7"), false},
      {"with a mapping protocol", ep("srflx", "198.51.100.7", 4000, "pcp"), false},
      {"tcp", tcp, false},
      {"IPv4-mapped text", ep("srflx", "::ffff:198.51.100.7"), false},
      {"IPv6", ep("srflx", "2001:470::1"), false},
      {"loopback", ep("srflx", "127.0.0.1"), false},
      {"link-local", ep("srflx", "169.254.1.1"), false},
      {"multicast", ep("srflx", "224.0.0.1"), false},
      {"unspecified", ep("srflx", "0.0.0.0"), false},
      {"not an address", ep("srflx", "example.org"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validPredictedEndpoint(c.ep), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orbelune::cmd
