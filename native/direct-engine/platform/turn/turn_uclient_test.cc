// Interoperability with a real TURN client: coturn's turnutils_uclient
// allocates on our server with the long-term credentials, sends through
// the relay to an echo peer of the test and reads the echoes back, once
// with Send indications and once with channels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/run_command.h"
#include "testing/turn_test_fixture.h"

namespace orbelune::platform::turn {
namespace {

constexpr const char* kClient = "/usr/bin/turnutils_uclient";

// Echoes every datagram back to its sender until stopped.
class EchoPeer {
 public:
  EchoPeer() : socket_(bindLoopback()) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_.load()) {
        (void)socket_->SetReadDeadline(MonoClock::now() + 50ms);
        auto rd = socket_->ReadFrom(buf);
        if (!rd) continue;
        ++echoed_;
        (void)socket_->WriteTo(std::span(buf).first(rd->n), rd->source);
      }
    });
  }
  ~EchoPeer() {
    stop_.store(true);
    thread_.join();
  }
  UDPAddr Addr() const { return socket_->LocalAddr(); }
  int Echoed() const { return echoed_.load(); }

 private:
  std::shared_ptr<UDPSocket> socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

class TurnUclientTest : public TurnServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TurnUclientTest, RelaysToAnEchoPeerAndBack) {
  if (::access(kClient, X_OK) != 0) GTEST_SKIP() << kClient << " is not installed (Debian package coturn)";
  const bool sendIndications = GetParam();
  // The client picks channel numbers from RFC 5766's range, 0x4000-0x7FFF,
  // and asks for EVEN-PORT on a random half of its Allocate requests.
  start([](ServerConfig& c) { c.legacyChannelNumbers = true; });
  EchoPeer peer;
  constexpr int kMessages = 20;
  // -c: no RTCP allocation (it would reserve a port pair, which this server
  // does not offer); -s: Send indications instead of channels; -n/-l/-z:
  // 20 messages of 120 bytes, 5 ms apart.
  const std::string command = std::string(kClient) + " -c " + (sendIndications ? "-s " : "") + "-n " +
                              std::to_string(kMessages) + " -l 120 -z 5 -u " + std::string(kUser) + " -w " +
                              std::string(kPassword) + " -p " + std::to_string(listener_->LocalAddr().port) +
                              " -e 127.0.0.1 -r " + std::to_string(peer.Addr().port) + " 127.0.0.1";
  const testing::CommandResult run = testing::RunBounded(command);
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("tot_recv_msgs=" + std::to_string(kMessages)), std::string::npos);
  EXPECT_NE(run.output.find("Total lost packets 0 "), std::string::npos);
  EXPECT_GE(peer.Echoed(), kMessages);
}

INSTANTIATE_TEST_SUITE_P(Modes, TurnUclientTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SendIndications" : "Channels"; });

}  // namespace
}  // namespace orbelune::platform::turn
