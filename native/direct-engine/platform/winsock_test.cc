// What only Winsock does, below the behaviour the portable tests check:
// truncation reported as WSAEMSGSIZE, the loopback waker ending WSAPoll,
// the non-blocking socket's readers woken by Close, FormatMessage texts.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/sys_error.h"
#include "platform/udp_socket.h"
#include "platform/udp_socket_impl.h"

namespace orbelune::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kBound = seconds(30);  // every wait in these tests is bounded

// A non-blocking UDP socket on an IPv4 loopback port, closed at the end.
class RawSocket {
 public:
  RawSocket() {
    auto s = OpenSocket(AF_INET, SOCK_DGRAM, false);
    EXPECT_TRUE(s.has_value()) << (s ? "" : SocketError("socket", s.error()).Message());
    if (!s) return;
    fd_ = *s;
    EXPECT_TRUE(prepareUDPSocket(fd_).has_value());
    sockaddr_storage ss;
    int len = UDPAddr{IPAddr::V4Loopback(), 0}.ToSockaddr(ss);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    addr_ = *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~RawSocket() {
    if (fd_ != kInvalidSocket) CloseSocket(fd_);
  }
  OsSocket fd() const { return fd_; }
  const UDPAddr& addr() const { return addr_; }

  void sendTo(const RawSocket& to, std::string_view text) const {
    sockaddr_storage ss;
    const int len = to.addr().ToSockaddr(ss);
    ASSERT_EQ(sendDatagram(fd_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, ss, len), 0);
  }
  bool waitReadable() const {
    std::array<OsPollFd, 1> fds = {{{fd_, POLLIN, 0}}};
    return PollSockets(fds, kBound) == 1;
  }

 private:
  OsSocket fd_ = kInvalidSocket;
  UDPAddr addr_;
};

TEST(WinsockTest, TruncationIsWSAEMSGSIZEWithTheFirstBytes) {
  RawSocket a, b;
  a.sendTo(b, "0123456789");
  a.sendTo(b, "ab");
  std::array<uint8_t, 4> buf{};
  sockaddr_storage from;
  socklen_t fromLen = 0;
  bool truncated = false;
  ASSERT_TRUE(b.waitReadable());
  ASSERT_EQ(recvDatagram(b.fd(), buf, from, fromLen, truncated), 4);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "0123");
  EXPECT_EQ(UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen), a.addr());
  // The rest of the long datagram is gone: the next read is the next one.
  buf.fill(0);
  ASSERT_TRUE(b.waitReadable());
  ASSERT_EQ(recvDatagram(b.fd(), buf, from, fromLen, truncated), 2);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "ab");
  EXPECT_EQ(recvDatagram(b.fd(), buf, from, fromLen, truncated), -1);
  EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
}

TEST(WinsockTest, WakerEndsAWSAPollBesideASocketFromAnotherThread) {
  RawSocket s;
  auto waker = Waker::Open();
  ASSERT_TRUE(waker.has_value()) << waker.error().Message();
  std::array<WSAPOLLFD, 2> fds = {{{s.fd(), POLLIN, 0}, {waker->PollHandle(), POLLIN, 0}}};
  Signal polling;
  std::thread firer([&] {
    polling.WaitFor(kBound);
    waker->Fire();
  });
  polling.Raise();
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1);
  firer.join();
  ASSERT_EQ(r, 1) << ::WSAGetLastError();
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLIN, 0);
  waker->Drain();
  fds[1].revents = 0;
  EXPECT_EQ(::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0), 0);
}

TEST(WinsockTest, CloseWakesReadersBlockedInWSAPoll) {
  auto s = BindUDP(*UDPAddr::Parse("127.0.0.1:0"), BindFamily::kIPv4);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  UDPSocket& sock = **s;
  const UDPAddr local = sock.LocalAddr();
  // A single read and a batch read, each polling with a waker of its own.
  Result<ReadResult> single = Fail(Error::New("not read"));
  Result<size_t> batch = Fail(Error::New("not read"));
  Signal singleDone, batchDone;
  std::thread singleReader([&] {
    std::array<uint8_t, 16> buf;
    single = sock.ReadFrom(buf);
    singleDone.Raise();
  });
  std::thread batchReader([&] {
    std::array<std::array<uint8_t, 16>, 2> bufs;
    std::array<ReadMessage, 2> msgs = {{{bufs[0], {}}, {bufs[1], {}}}};
    batch = sock.ReadBatch(msgs);
    batchDone.Raise();
  });
  Signal().WaitFor(milliseconds(20));  // the readers block, or the result is the same
  ASSERT_TRUE(sock.Close().has_value());
  const bool woken = singleDone.WaitFor(kBound) && batchDone.WaitFor(kBound);
  singleReader.join();
  batchReader.join();
  ASSERT_TRUE(woken);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), ErrConnClosed());
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), ErrConnClosed());
  // The handle is closed once the readers have left: the port is free.
  EXPECT_TRUE(BindUDP(local, BindFamily::kIPv4).has_value());
}

TEST(WinsockTest, ErrorTexts) {
  // FormatMessage's words (Windows' and Wine's differ) without the line end
  // and closing period it adds; a code without words keeps its number.
  for (const Error& err : {WinError("op", ERROR_FILE_NOT_FOUND), SocketError("op", WSAECONNRESET)}) {
    const std::string& text = err.Message();
    EXPECT_TRUE(text.starts_with("op: ")) << text;
    EXPECT_EQ(text.find("error "), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with(".")) << text;
  }
  EXPECT_EQ(SocketError("op", 0x7fff0000).Message(), "op: error 2147418112");
  // errno values have texts of their own, from the C runtime.
  EXPECT_EQ(SysError("op", ENOENT).Message(), "op: No such file or directory");
}

}  // namespace
}  // namespace orbelune::platform
