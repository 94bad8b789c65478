// Port prediction and the cleaning of discovered candidate lists.
#include "engine/srflx_candidates.h"

#include <gtest/gtest.h>

#include <vector>

namespace orbelune::engine {
namespace {

wire::Endpoint ep(const char* type, const char* address, uint16_t port, const char* protocol = "") {
  return wire::Endpoint{.Type = type, .Address = address, .Port = port, .Transport = "udp", .MappingProtocol = protocol};
}

wire::Endpoint srflx(uint16_t port, const char* address = "198.51.100.7") { return ep("srflx", address, port); }

struct PredictionCase {
  const char* name;
  std::vector<wire::Endpoint> observed;
  std::vector<uint16_t> want;  // predicted ports; empty: no prediction
};

TEST(PredictPortCandidatesTest, Table) {
  const PredictionCase cases[] = {
      {"two ascending by one", {srflx(500), srflx(501)}, {502, 503, 504, 505}},
      {"two descending by one", {srflx(501), srflx(500)}, {499, 498, 497, 496}},
      {"two a step of two apart", {srflx(500), srflx(502)}, {}},
      {"three descending by two", {srflx(910), srflx(908), srflx(906)}, {904, 902, 900, 898}},
      {"four ascending by three", {srflx(100), srflx(103), srflx(106), srflx(109)}, {112, 115, 118, 121}},
      {"three ascending by four", {srflx(100), srflx(104), srflx(108)}, {112, 116, 120, 124}},
      {"past 65535", {srflx(65534), srflx(65535)}, {}},
      {"below 1", {srflx(2), srflx(1)}, {}},
      {"ends at 65535 exactly", {srflx(65529), srflx(65530)}, {65531, 65532, 65533, 65534}},
      {"one observation", {srflx(500)}, {}},
      {"five observations", {srflx(500), srflx(501), srflx(502), srflx(503), srflx(504)}, {}},
      {"no step", {srflx(500), srflx(500), srflx(500)}, {}},
      {"a step of five", {srflx(500), srflx(505), srflx(510)}, {}},
      {"steps one then two", {srflx(500), srflx(501), srflx(503)}, {}},
      {"different addresses", {srflx(500), srflx(501, "198.51.100.8")}, {}},
      {"a port mapping", {srflx(500), ep("port-map", "198.51.100.7", 501, "pcp")}, {}},
      {"a private address", {srflx(500, "192.168.1.10"), srflx(501, "192.168.1.10")}, {}},
      {"an IPv6 address", {ep("global-v6", "2001:470::1", 500), ep("global-v6", "2001:470::1", 501)}, {}},
      {"an unparsable address", {srflx(500, "example.com"), srflx(501, "example.com")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = PredictPortCandidates(c.observed);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], srflx(c.want[i], c.observed[0].Address.c_str()));
  }
}

TEST(DeduplicateEndpointsTest, FirstOfEachKeyWinsThenRanked) {
  const std::vector<wire::Endpoint> in = {
      ep("host", "192.168.1.10", 5000), srflx(5001), srflx(5000),
      ep("host", "198.51.100.7", 5000),  // the key of the srflx before it
      srflx(5001), ep("global-v6", "2001:470::1", 5000),
  };
  const std::vector<wire::Endpoint> want = {srflx(5000), ep("global-v6", "2001:470::1", 5000),
                                            ep("host", "192.168.1.10", 5000), srflx(5001)};
  EXPECT_EQ(deduplicateEndpoints(in), want);
  EXPECT_TRUE(deduplicateEndpoints({}).empty());
}

}  // namespace
}  // namespace orbelune::engine
