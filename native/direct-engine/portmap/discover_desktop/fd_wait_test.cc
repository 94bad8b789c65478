#include "portmap/discover_desktop/fd_wait.h"

#include <gtest/gtest.h>

#include <thread>

#include "portmap/discover_desktop/owned_socket.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::MonoClock;
using namespace std::chrono_literals;

// A UDP socket on loopback that becomes readable when it sends to itself.
struct SelfSocket {
  OwnedSocket sock = OwnedSocket::Open(AF_INET, SOCK_DGRAM, true).value();
  sockaddr_in addr{};
  SelfSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  void sendOne() const {
    ASSERT_EQ(::sendto(sock.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 1);
  }
};

TEST(WaitReadable, ReadableTimeOutAndContext) {
  SelfSocket s;
  const auto later = MonoClock::now() + 10s;
  // Nothing to read: the time passes.
  EXPECT_EQ(waitReadable(s.sock.get(), Context::Background(), MonoClock::now() + 10ms).value(), FdWait::kTimedOut);
  // The context's deadline comes first: its own error.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
    EXPECT_EQ(waitReadable(s.sock.get(), ctx, later).error(), platform::ErrDeadlineExceeded());
    cancel();
  }
  // A cancellation wakes the wait.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_EQ(waitReadable(s.sock.get(), ctx, later).error(), platform::ErrCanceled());
    canceller.join();
  }
  // Data.
  s.sendOne();
  EXPECT_EQ(waitReadable(s.sock.get(), Context::Background(), later).value(), FdWait::kReady);
  // Room to send.
  EXPECT_EQ(waitWritable(s.sock.get(), Context::Background(), later).value(), FdWait::kReady);
}

}  // namespace
}  // namespace orbelune::portmap
