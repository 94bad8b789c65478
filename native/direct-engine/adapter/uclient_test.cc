// A real TURN client against the adapter: coturn's turnutils_uclient
// allocates with the adapter's credentials and relays to the selected peer
// (the socket that answered the engine's probes), which echoes back; once
// with Send indications and once with channels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "adapter/loopback_adapter.h"
#include "testing/route_helper.h"
#include "testing/run_command.h"
#include "wire/probe.h"

namespace orbelune::adapter {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClient = "/usr/bin/turnutils_uclient";
constexpr int kMessages = 20;

// The selected peer, echoing every relayed datagram back to the direct
// socket until stopped. The engine's leftover probes are not echoed.
class EchoingPeer {
 public:
  explicit EchoingPeer(testing::ProbePeer& peer) : peer_(peer) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto got = peer_.NextDatagram(50ms);
        if (!got || got->data.size() == wire::kProbeSize) continue;
        ++echoed_;
        (void)peer_.Send(got->data, got->source);
      }
    });
  }
  ~EchoingPeer() {
    stop_.store(true);
    thread_.join();
  }
  int Echoed() const { return echoed_.load(); }

 private:
  testing::ProbePeer& peer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

class UclientTest : public ::testing::TestWithParam<bool> {};

TEST_P(UclientTest, RelaysToTheSelectedPeerAndBack) {
  if (::access(kClient, X_OK) != 0) GTEST_SKIP() << kClient << " is not installed (Debian package coturn)";
  const bool sendIndications = GetParam();
  // The client draws its channel number from 0x4000-0x7FFF (RFC 5766) and
  // the server takes only RFC 8656's 0x4000-0x4FFF; a draw outside ends the
  // run at once with 400. Such runs are repeated, and as the adapter grants
  // one allocation ever, every attempt gets a route and an adapter of its
  // own.
  // Most runs end on one of these refusals, so attempts are bounded by time
  // rather than by count.
  const auto giveUp = std::chrono::steady_clock::now() + 90s;
  int attempts = 0;
  for (; std::chrono::steady_clock::now() < giveUp; ++attempts) {
    // -c: no RTCP allocation; an odd relayed port would make the client ask
    // for EVEN-PORT, so the direct socket gets an even one.
    ScriptedRouteOptions o;
    o.evenPort = true;
    auto route = ConnectScriptedRoute(o);
    ASSERT_TRUE(route) << route.error().Message();
    auto adapter = NewLoopbackAdapter(route->engine, "", "", "", 60s, route->state);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    const LoopbackCredentials c = (*adapter)->Credentials();
    EchoingPeer peer(*route->peer);
    const std::string command = std::string(kClient) + " -c " + (sendIndications ? "-s " : "") + "-n " +
                                std::to_string(kMessages) + " -l 120 -z 5 -u " + c.Username + " -w " + c.Password +
                                " -p " + std::to_string(c.Port) + " -e " + route->peer->Addr().ip.String() + " -r " +
                                std::to_string(route->peer->Addr().port) + " " + c.Address;
    const testing::CommandResult run = testing::RunBounded(command);
    if (!sendIndications && run.output.find("channel bind: error 400") != std::string::npos) continue;
    // Some runs make a throwaway allocation first (allocate, refresh, then
    // a new connection with EVEN-PORT); the adapter grants one allocation
    // ever and the server no EVEN-PORT, so such a run ends at once with
    // 508 and is repeated with a new adapter.
    if (run.status != 0 && run.output.find("error 508") != std::string::npos) continue;
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("tot_recv_msgs=" + std::to_string(kMessages)), std::string::npos);
    EXPECT_NE(run.output.find("Total lost packets 0 "), std::string::npos);
    EXPECT_GE(peer.Echoed(), kMessages);
    RecordProperty("attempts", attempts + 1);
    return;
  }
  FAIL() << "all " << attempts << " runs ended on a refused channel number or a second allocation";
}

INSTANTIATE_TEST_SUITE_P(Modes, UclientTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SendIndications" : "Channels"; });

}  // namespace
}  // namespace orbelune::adapter
