#include "platform/os_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/netaddr.h"

namespace orbelune::platform {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kBound = seconds(30);  // every wait in these tests is bounded

Waker openWaker() {
  auto w = Waker::Open();
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
  if (!w) std::abort();
  return std::move(*w);
}

TEST(OsSocketTest, WakerEndsAPollFromAnotherThreadUntilDrained) {
  Waker waker = openWaker();
  std::array<OsPollFd, 1> fds = {{{waker.PollHandle(), POLLIN, 0}}};
  Signal polling;
  std::thread firer([&] {
    polling.WaitFor(kBound);
    waker.Fire();
  });
  polling.Raise();
  // Without a bound of its own: only the firing can end it.
  const int r = PollSockets(fds, std::nullopt);
  firer.join();
  ASSERT_EQ(r, 1) << SocketError("poll", LastSocketError()).Message();
  EXPECT_NE(fds[0].revents & POLLIN, 0);

  // Firings add up until a drain takes them all; the poll then waits again.
  waker.Fire();
  waker.Fire();
  fds[0].revents = 0;
  EXPECT_EQ(PollSockets(fds, nanoseconds(0)), 1);
  waker.Drain();
  fds[0].revents = 0;
  EXPECT_EQ(PollSockets(fds, nanoseconds(0)), 0);
  waker.Fire();
  fds[0].revents = 0;
  EXPECT_EQ(PollSockets(fds, kBound), 1);
  // A moved waker keeps its handle; the moved-from one owns none.
  Waker moved = openWaker();
  moved = std::move(waker);
  EXPECT_EQ(moved.PollHandle(), fds[0].fd);
}

TEST(OsSocketTest, PollTimeoutsNeverEndEarly) {
  const Waker waker = openWaker();
  // Below and between whole milliseconds: Winsock's poll counts in them.
  for (const nanoseconds timeout : {nanoseconds(1), nanoseconds(microseconds(1500)), nanoseconds(2'000'001)}) {
    SCOPED_TRACE(std::to_string(timeout.count()) + "ns");
    std::array<OsPollFd, 1> fds = {{{waker.PollHandle(), POLLIN, 0}}};
    const auto start = MonoClock::now();
    EXPECT_EQ(PollSockets(fds, timeout), 0);
    EXPECT_GE(MonoClock::now() - start, timeout);
  }
}

TEST(OsSocketTest, NonBlockingReadFailsWithADescribedWouldBlock) {
  auto s = OpenSocket(AF_INET, SOCK_DGRAM, false);
  ASSERT_TRUE(s.has_value()) << SocketError("socket", s.error()).Message();
  sockaddr_storage ss;
  const socklen_t len = UDPAddr{IPAddr::V4Loopback(), 0}.ToSockaddr(ss);
  ASSERT_EQ(::bind(*s, reinterpret_cast<const sockaddr*>(&ss), len), 0);
  ASSERT_TRUE(SetNonBlocking(*s).has_value());
  char buf[8];
  ASSERT_LT(::recv(*s, buf, sizeof(buf), 0), 0);
  const int err = LastSocketError();
  CloseSocket(*s);
  EXPECT_TRUE(isWouldBlock(err)) << err;
  EXPECT_FALSE(isInterrupted(err));
  EXPECT_FALSE(isAsyncICMPError(err));
  // The system's description (or, where it has none, the number) on one
  // line, without a closing period.
  const std::string text = SocketError("recv", err).Message();
  EXPECT_TRUE(text.starts_with("recv: ")) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with(".")) << text;
  EXPECT_GT(text.size(), std::string("recv: ").size() + 3) << text;
}

}  // namespace
}  // namespace orbelune::platform
