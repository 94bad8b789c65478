#include "portmap/discover_desktop/http_exchange.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "testing/netns.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using platform::IPAddr;
using namespace std::chrono_literals;

TEST(HttpReplyParse, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool eof;
    HttpParse want;
    int wantStatus = 0;
    std::string wantBody = "";
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"by length", ok + "Content-Length: 5\r\n\r\nhello", false, HttpParse::kComplete, 200, "hello"},
      {"by length, bytes after it ignored", ok + "content-length: 2\r\n\r\nhello", false, HttpParse::kComplete, 200,
       "he"},
      {"by length, still arriving", ok + "Content-Length: 9\r\n\r\nhello", false, HttpParse::kIncomplete},
      {"by length, cut short", ok + "Content-Length: 9\r\n\r\nhello", true, HttpParse::kMalformed},
      {"the same length twice", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", false,
       HttpParse::kComplete, 200, "hello"},
      {"two lengths", ok + "Content-Length: 5\r\nContent-Length: 4\r\n\r\nhello", false, HttpParse::kMalformed},
      {"a length that is no number", ok + "Content-Length: 5x\r\n\r\nhello", false, HttpParse::kMalformed},
      {"a negative length", ok + "Content-Length: -1\r\n\r\n", false, HttpParse::kMalformed},
      {"up to the end", "HTTP/1.0 500 Internal Server Error\r\nServer: x\r\n\r\n<fault/>", true, HttpParse::kComplete,
       500, "<fault/>"},
      {"up to the end, still open", "HTTP/1.0 200 OK\r\n\r\n<root>", false, HttpParse::kIncomplete},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       HttpParse::kComplete, 200, "abcde"},
      {"chunked with trailers", ok + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n", false,
       HttpParse::kComplete, 200, "0123456789"},
      {"chunked, still arriving", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", false, HttpParse::kIncomplete},
      {"chunked, cut short", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, HttpParse::kMalformed},
      {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false,
       HttpParse::kMalformed},
      {"chunk size no hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, HttpParse::kMalformed},
      {"chunk larger than any reply", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n", false,
       HttpParse::kMalformed},
      {"length beside chunked", ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       HttpParse::kMalformed},
      {"another coding", ok + "Transfer-Encoding: gzip\r\n\r\nxx", true, HttpParse::kMalformed},
      {"head still arriving", ok + "Content-Le", false, HttpParse::kIncomplete},
      {"head cut short", ok + "Content-Le", true, HttpParse::kMalformed},
      {"no status line", "200 OK\r\n\r\n", true, HttpParse::kMalformed},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", true, HttpParse::kMalformed},
      {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", true, HttpParse::kMalformed},
      {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", true, HttpParse::kMalformed},
      {"field without a colon", ok + "junk\r\n\r\n", true, HttpParse::kMalformed},
      {"field without a name", ok + ": x\r\n\r\n", true, HttpParse::kMalformed},
  };
  for (const auto& c : cases) {
    HttpReply reply;
    EXPECT_EQ(parseHttpReply(c.bytes, c.eof, reply), c.want) << c.name;
    if (c.want != HttpParse::kComplete) continue;
    EXPECT_EQ(reply.status, c.wantStatus) << c.name;
    EXPECT_EQ(reply.body, c.wantBody) << c.name;
  }
}

// A TCP server on 127.0.0.1 that runs `serve` on each connection, one at a
// time, until the test ends. `serve` gets the connection and a flag that
// says the test is over.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd, const std::atomic<bool>& over)> serve)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || over_) {
          if (c >= 0) ::close(c);
          return;
        }
        serve_(c, over_);
        ::close(c);
      }
    });
  }
  ~ScriptedServer() {
    over_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  std::atomic<bool> over_{false};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

const std::string kRequest = "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Reads the request head, so that the client's send is done.
void readRequest(int fd) {
  std::string in;
  char buf[512];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
}

TEST(HttpExchange, ReadsAWholeReply) {
  ORBELUNE_IN_FRESH_NETNS({
    ScriptedServer s([](int fd, const std::atomic<bool>&) {
      readRequest(fd);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<root>";
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = httpExchange(ctx, IPAddr::V4Loopback(), s.port(), kRequest);
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<root>");
  });
}

// An endless description is refused once it passes the bound, long before
// the time runs out.
TEST(HttpExchange, EndlessReplyStopsAtTheBound) {
  ORBELUNE_IN_FRESH_NETNS({
    std::atomic<size_t> sent{0};
    ScriptedServer s([&sent](int fd, const std::atomic<bool>& over) {
      readRequest(fd);
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<root>";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string filler(16384, ' ');
      // Bounded: 64 MiB at most, or until the client leaves.
      while (!over && sent < (size_t{64} << 20)) {
        const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    auto r = httpExchange(ctx, IPAddr::V4Loopback(), s.port(), kRequest);
    const bool timedOut = ctx.IsDone();
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrHttpReplyTooLarge());
    EXPECT_FALSE(timedOut);
  });
}

// A device that trickles its reply, or keeps silent, holds the exchange only
// as long as the context: the deadline and a cancellation both end it.
TEST(HttpExchange, EndsWithItsContext) {
  ORBELUNE_IN_FRESH_NETNS({
    ScriptedServer s([](int fd, const std::atomic<bool>& over) {
      readRequest(fd);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      // One byte now and then, until the client leaves.
      while (!over && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
    });
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
      auto r = httpExchange(ctx, IPAddr::V4Loopback(), s.port(), kRequest);
      cancel();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), platform::ErrDeadlineExceeded());
    }
    {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread canceller([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
      auto r = httpExchange(ctx, IPAddr::V4Loopback(), s.port(), kRequest);
      canceller.join();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), platform::ErrCanceled());
    }
  });
}

TEST(HttpExchange, RefusedConnection) {
  ORBELUNE_IN_FRESH_NETNS({
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    // Nothing listens on port 9 of loopback in a fresh namespace.
    auto r = httpExchange(ctx, IPAddr::V4Loopback(), 9, kRequest);
    const bool timedOut = ctx.IsDone();
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("upnp: http connect"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(timedOut);
  });
}

}  // namespace
}  // namespace orbelune::portmap
