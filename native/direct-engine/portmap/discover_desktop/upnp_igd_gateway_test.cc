// The UPnP client against a scripted IGD on 127.0.0.1 of a namespace the
// test makes, given its control URL (the search is the process-level
// tests' subject).
#include "portmap/discover_desktop/upnp_igd_gateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/context.h"
#include "testing/netns.h"
#include "platform/udp_socket.h"
#include "testing/netns_socket.h"
#include "testing/scripted_igd.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::IPAddr;
using testing::ScriptedIgd;
using testing::ScriptedIgdEntry;
using testing::ScriptedIgdOptions;
using namespace std::chrono_literals;

constexpr std::string_view kDescription = "orbelune-direct-udp-v1";

struct IgdInNetns {
  std::unique_ptr<testing::Netns> ns;
  std::unique_ptr<ScriptedIgd> igd;
};

// A namespace with the scripted IGD on its loopback, or a skip reason.
std::optional<IgdInNetns> start(ScriptedIgdOptions options, std::string& skip) {
  if (auto why = testing::NetnsUnavailable()) {
    skip = *why;
    return std::nullopt;
  }
  auto ns = testing::Netns::Create("upnp");
  if (!ns) {
    ADD_FAILURE() << ns.error().Message();
    return std::nullopt;
  }
  options.answerSearches = false;
  auto igd = ScriptedIgd::Start(**ns, IPAddr::V4Loopback(), std::move(options));
  if (!igd) {
    ADD_FAILURE() << igd.error().Message();
    return std::nullopt;
  }
  return IgdInNetns{std::move(*ns), std::move(*igd)};
}

#define START_IGD(var, options)                        \
  std::string skip_##var;                              \
  auto var = start(options, skip_##var);               \
  if (!skip_##var.empty()) GTEST_SKIP() << skip_##var; \
  ASSERT_TRUE(var.has_value())

std::shared_ptr<Gateway> client() {
  UpnpIgd igd;
  igd.control = *parseHttpURL("http://127.0.0.1:5000/ctl/IPConn");
  igd.serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
  igd.service = {"IP", 1};
  igd.lanAddress = IPAddr::V4Loopback();
  return NewUpnpIgdGateway(igd);
}

// The TCP connections of this thread's namespace that are established
// toward remotePort (from /proc/thread-self/net/tcp: the local end's state
// 01 with that remote port).
int establishedToward(uint16_t remotePort) {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == remotePort && state == "01") ++n;
  }
  return n;
}

// A request the IGD never answers ends with its context, and its connection
// with it: nothing is left that could complete later, after Close has
// deleted the mapping, and make it again.
TEST(UpnpIgdGateway, AbandonedRequestLeavesNothingInFlight) {
  START_IGD(lab, (ScriptedIgdOptions{.mode = ScriptedIgdOptions::Mode::kHoldAdd}));
  auto entered = testing::RunInNetns(*lab->ns, [&] {
    auto g = client();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto r = g->AddPortMapping(ctx, "udp", 40000, kDescription, 120s);
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), platform::ErrDeadlineExceeded());
    ASSERT_TRUE(lab->igd->AwaitEvent("AddPortMapping", 10s));
    // At the return, not some time later.
    EXPECT_EQ(establishedToward(ScriptedIgd::kHttpPort), 0) << "the request is still in flight";
  });
  ASSERT_TRUE(entered.has_value()) << entered.error().Message();
  EXPECT_TRUE(lab->igd->AwaitEvent("closed AddPortMapping", 10s));
}

// A new mapping deletes the permanent mappings a killed process of ours
// left: our description, this host, a permanent lease, a port nobody holds.
// Everything else stays.
TEST(UpnpIgdGateway, NewMappingSweepsOurStalePermanentMappings) {
  const std::string desc(kDescription);
  const std::vector<ScriptedIgdEntry> table = {
      {40001, 40001, "127.0.0.1", desc, "0"},          // stale: goes
      {40002, 40002, "127.0.0.1", desc, "3600"},       // a finite lease ends by itself
      {40003, 40003, "127.0.0.1", "another-app", "0"}, // not ours
      {40004, 40004, "192.0.2.9", desc, "0"},          // another host's
      {40005, 40005, "127.0.0.1", desc, "0"},          // a socket holds its port
      {40006, 40006, "127.0.0.1", desc, "0", "TCP"},   // not a UDP mapping
      {50007, 40007, "127.0.0.1", desc, "0"},          // stale, another external port: goes
  };
  START_IGD(lab, (ScriptedIgdOptions{.entries = table}));
  auto entered = testing::RunInNetns(*lab->ns, [&] {
    auto held = platform::BindUDP({IPAddr::V4Any(), 40005}, platform::BindFamily::kIPv4);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    auto g = client();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = g->AddPortMapping(ctx, "udp", 40010, kDescription, 120s);
    // A refresh walks nothing again.
    auto again = g->AddPortMapping(ctx, "udp", 40010, kDescription, 120s);
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(again.has_value()) << again.error().Message();
  });
  ASSERT_TRUE(entered.has_value()) << entered.error().Message();
  std::vector<ScriptedIgdEntry> want = {table[1], table[2], table[3], table[4], table[5]};
  want.push_back({40010, 40010, "127.0.0.1", desc, "120"});
  EXPECT_EQ(lab->igd->Entries(), want);
  const auto events = lab->igd->Events();
  // Every entry once, the new one too, and the index past the end.
  EXPECT_EQ(std::count(events.begin(), events.end(), "GetGenericPortMappingEntry"), table.size() + 2);
}

TEST(UpnpIgdGateway, PermanentLeaseWhenOnlyThatIsTaken) {
  START_IGD(lab, (ScriptedIgdOptions{.permanentOnly = true}));
  auto entered = testing::RunInNetns(*lab->ns, [&] {
    auto g = client();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = g->AddPortMapping(ctx, "udp", 40000, kDescription, 120s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, 40000);
    ASSERT_EQ(lab->igd->Entries().size(), 1u);
    EXPECT_EQ(lab->igd->Entries()[0].lease, "0");
    EXPECT_TRUE(g->DeletePortMapping(ctx, "udp", 40000).has_value());
    cancel();
    EXPECT_TRUE(lab->igd->Entries().empty());
  });
  ASSERT_TRUE(entered.has_value()) << entered.error().Message();
}

}  // namespace
}  // namespace orbelune::portmap
