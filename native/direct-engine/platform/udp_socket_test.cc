#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"

namespace orbelune::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kBound = seconds(30);  // every wait in these tests is bounded

std::unique_ptr<UDPSocket> bindOrDie(const char* addr, BindFamily family) {
  auto s = BindUDP(*UDPAddr::Parse(addr), family);
  EXPECT_TRUE(s.has_value()) << addr << ": " << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// Skips when the machine has no IPv6 loopback.
#define REQUIRE_IPV6()                                                           \
  do {                                                                           \
    if (!BindUDP(*UDPAddr::Parse("[::1]:0"), BindFamily::kIPv6Only)) {           \
      GTEST_SKIP() << "IPv6 loopback is not available on this machine";          \
    }                                                                            \
  } while (0)

// The loopback address a peer on a wildcard socket can be reached at.
UDPAddr loopbackOf(const UDPSocket& s, bool v4) {
  return UDPAddr{v4 ? IPAddr::V4Loopback() : IPAddr::V6Loopback(), s.LocalAddr().port};
}

template <typename R>
bool failsWith(const R& result, const Error& want) {
  return !result.has_value() && result.error() == want;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A ReadFrom running on another thread. The destructor never hangs: it
// closes the socket when the read has not returned within the bound.
class BackgroundRead {
 public:
  explicit BackgroundRead(UDPSocket& s) : s_(s) {
    thread_ = std::thread([this] {
      std::array<uint8_t, 64> buf;
      started_.Raise();
      result_ = s_.ReadFrom(buf);
      done_.Raise();
    });
    started_.WaitFor(kBound);
  }
  ~BackgroundRead() {
    if (!done_.WaitFor(kBound)) (void)s_.Close();
    thread_.join();
  }
  // The result, once the read returned within the bound.
  const Result<ReadResult>* Wait() {
    if (!done_.WaitFor(kBound)) return nullptr;
    return &result_;
  }
  bool IsDone() const { return done_.IsRaised(); }

 private:
  UDPSocket& s_;
  Signal started_;
  Signal done_;
  Result<ReadResult> result_ = Fail(Error::New("not read"));
  std::thread thread_;
};

TEST(UDPSocketTest, BindFamilies) {
  const struct {
    const char* addr;
    BindFamily family;
    int wantFamily;
    const char* wantIP;
    bool v6;
  } cases[] = {
      {"0.0.0.0:0", BindFamily::kIPv4, AF_INET, "0.0.0.0", false},
      {"127.0.0.1:0", BindFamily::kIPv4, AF_INET, "127.0.0.1", false},
      {"[::ffff:127.0.0.1]:0", BindFamily::kIPv4, AF_INET, "127.0.0.1", false},
      {"[::]:0", BindFamily::kIPv6Only, AF_INET6, "::", true},
      {"[::]:0", BindFamily::kDualStack, AF_INET6, "::", true},
      {"0.0.0.0:0", BindFamily::kDualStack, AF_INET6, "::", true},
      {"[::1]:0", BindFamily::kIPv6Only, AF_INET6, "::1", true},
  };
  const bool haveV6 = BindUDP(*UDPAddr::Parse("[::1]:0"), BindFamily::kIPv6Only).has_value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    if (c.v6 && !haveV6) continue;
    auto s = bindOrDie(c.addr, c.family);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Family(), c.wantFamily);
    EXPECT_EQ(s->LocalAddr().ip.String(), c.wantIP);
    EXPECT_NE(s->LocalAddr().port, 0);
    EXPECT_TRUE(s->Close().has_value());
  }
  EXPECT_FALSE(BindUDP(*UDPAddr::Parse("[::1]:0"), BindFamily::kIPv4).has_value());
  EXPECT_FALSE(BindUDP(UDPAddr{}, BindFamily::kIPv4).has_value());
  // A port in use fails.
  auto first = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(BindUDP(first->LocalAddr(), BindFamily::kIPv4).has_value());
}

TEST(UDPSocketTest, DatagramsTruncationAndEmpty) {
  auto a = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto b = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->SetReadDeadline(MonoClock::now() + kBound).has_value());
  const std::string hundred(100, 'x');
  const struct {
    size_t sent;
    size_t bufSize;
    size_t wantN;
    bool wantTruncated;
  } cases[] = {
      {5, 64, 5, false},
      {100, 100, 100, false},
      {100, 10, 10, true},
      {0, 64, 0, false},  // an empty datagram is a datagram
      {1, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " into " + std::to_string(c.bufSize));
    ASSERT_TRUE(a->WriteTo(bytes(hundred.substr(0, c.sent)), b->LocalAddr()).has_value());
    std::vector<uint8_t> buf(c.bufSize);
    const auto got = b->ReadFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->n, c.wantN);
    EXPECT_EQ(got->truncated, c.wantTruncated);
    EXPECT_EQ(got->source, a->LocalAddr());
    EXPECT_TRUE(got->source.ip.Is4());
  }
}

TEST(UDPSocketTest, DualStackSourceForms) {
  REQUIRE_IPV6();
  auto dual = bindOrDie("[::]:0", BindFamily::kDualStack);
  auto v4 = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto v6 = bindOrDie("[::1]:0", BindFamily::kIPv6Only);
  ASSERT_TRUE(dual && v4 && v6);
  for (auto* s : {dual.get(), v4.get(), v6.get()}) ASSERT_TRUE(s->SetReadDeadline(MonoClock::now() + kBound));
  std::array<uint8_t, 16> buf;

  // IPv4 peers appear in the IPv4-mapped form on a dual-stack socket.
  ASSERT_TRUE(v4->WriteTo(bytes("a"), loopbackOf(*dual, true)).has_value());
  auto got = dual->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->source.ip.Is4In6());
  EXPECT_EQ(got->source.String(), "[::ffff:127.0.0.1]:" + std::to_string(v4->LocalAddr().port));

  ASSERT_TRUE(v6->WriteTo(bytes("b"), loopbackOf(*dual, false)).has_value());
  got = dual->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->source, v6->LocalAddr());

  // A dual-stack socket reaches a 4-byte IPv4 destination (sent mapped),
  // and the peer sees a plain IPv4 source.
  ASSERT_TRUE(dual->WriteTo(bytes("c"), v4->LocalAddr()).has_value());
  got = v4->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->source, loopbackOf(*dual, true));
  EXPECT_TRUE(got->source.ip.Is4());

  // An IPv4 socket takes a mapped destination, refuses a real IPv6 one.
  ASSERT_TRUE(v6->SetReadDeadline(MonoClock::now() - seconds(1)));
  ASSERT_TRUE(v4->WriteTo(bytes("d"), UDPAddr{v4->LocalAddr().ip.As16(), v4->LocalAddr().port}).has_value());
  EXPECT_TRUE(v4->ReadFrom(buf).has_value());
  EXPECT_FALSE(v4->WriteTo(bytes("e"), v6->LocalAddr()).has_value());
  // An IPv6-only socket cannot reach IPv4.
  EXPECT_FALSE(v6->WriteTo(bytes("f"), v4->LocalAddr()).has_value());
  EXPECT_FALSE(v4->WriteTo(bytes("g"), UDPAddr{}).has_value());
}

TEST(UDPSocketTest, PastDeadlineWakesABlockedReader) {
  auto s = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_NE(s, nullptr);
  BackgroundRead read(*s);
  // Give the reader a moment to block; the result is the same either way.
  Signal().WaitFor(milliseconds(20));
  EXPECT_FALSE(read.IsDone());
  ASSERT_TRUE(s->SetReadDeadline(MonoClock::now() - seconds(1)).has_value());
  const auto* got = read.Wait();
  ASSERT_NE(got, nullptr) << "the reader was not woken";
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), ErrReadTimeout());
}

TEST(UDPSocketTest, DeadlineChangesWakeEveryBlockedReader) {
  auto s = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<BackgroundRead>> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(std::make_unique<BackgroundRead>(*s));
  Signal().WaitFor(milliseconds(20));
  // A nearer deadline in the future: each reader recomputes its wait.
  ASSERT_TRUE(s->SetReadDeadline(MonoClock::now() + milliseconds(30)).has_value());
  for (auto& r : reads) {
    const auto* got = r->Wait();
    ASSERT_NE(got, nullptr);
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), ErrReadTimeout());
  }
}

TEST(UDPSocketTest, CloseWakesABlockedReader) {
  auto s = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_NE(s, nullptr);
  const UDPAddr local = s->LocalAddr();
  {
    BackgroundRead read(*s);
    Signal().WaitFor(milliseconds(20));
    ASSERT_TRUE(s->Close().has_value());
    const auto* got = read.Wait();
    ASSERT_NE(got, nullptr) << "the reader was not woken";
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), ErrConnClosed());
  }
  // Everything after Close reports the closed socket.
  std::array<uint8_t, 8> buf;
  const auto closeAgain = s->Close();
  ASSERT_FALSE(closeAgain.has_value());
  EXPECT_EQ(closeAgain.error(), ErrConnClosed());
  EXPECT_TRUE(failsWith(s->ReadFrom(buf), ErrConnClosed()));
  EXPECT_TRUE(failsWith(s->WriteTo(bytes("x"), local), ErrConnClosed()));
  EXPECT_TRUE(failsWith(s->SetReadDeadline(std::nullopt), ErrConnClosed()));
  EXPECT_EQ(s->LocalAddr(), local);
  std::array<ReadMessage, 2> msgs{};
  EXPECT_TRUE(failsWith(s->ReadBatch(msgs), ErrConnClosed()));
  // The port is free again once the socket is closed.
  auto again = BindUDP(local, BindFamily::kIPv4);
  EXPECT_TRUE(again.has_value());
}

TEST(UDPSocketTest, ReadFromAnyServesManySocketsAndWakesLikeARead) {
  std::vector<std::unique_ptr<UDPSocket>> owned;
  std::vector<UDPSocket*> sockets;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(bindOrDie("127.0.0.1:0", BindFamily::kIPv4));
    ASSERT_NE(owned.back(), nullptr);
    sockets.push_back(owned.back().get());
  }
  auto sender = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_NE(sender, nullptr);
  std::array<uint8_t, 64> buf;
  // Each datagram comes with the position of the socket it reached.
  for (size_t i : {2u, 0u, 1u}) {
    ASSERT_TRUE(sender->WriteTo(bytes("to " + std::to_string(i)), sockets[i]->LocalAddr()).has_value());
    auto got = UDPSocket::ReadFromAny(sockets, buf);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->index, i);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->read.n), "to " + std::to_string(i));
    EXPECT_EQ(got->read.source, sender->LocalAddr());
  }

  // A deadline set to now on any one of them ends a blocked wait, and so
  // does a close; nothing at all is a closed list.
  for (const char* how : {"deadline", "close"}) {
    SCOPED_TRACE(how);
    Signal done;
    Result<AnyReadResult> result = Fail(Error::New("not read"));
    std::thread reader([&] {
      result = UDPSocket::ReadFromAny(sockets, buf);
      done.Raise();
    });
    Signal().WaitFor(milliseconds(20));
    EXPECT_FALSE(done.IsRaised());
    if (std::string_view(how) == "deadline") {
      ASSERT_TRUE(sockets[1]->SetReadDeadline(MonoClock::now()).has_value());
    } else {
      ASSERT_TRUE(sockets[2]->Close().has_value());
    }
    const bool woken = done.WaitFor(kBound);
    if (!woken) (void)sockets[0]->Close();
    reader.join();
    ASSERT_TRUE(woken) << "the wait was not woken";
    EXPECT_TRUE(failsWith(result, std::string_view(how) == "deadline" ? ErrReadTimeout() : ErrConnClosed()));
    ASSERT_TRUE(sockets[1]->SetReadDeadline(std::nullopt).has_value());
  }
  EXPECT_TRUE(failsWith(UDPSocket::ReadFromAny({}, buf), ErrConnClosed()));
}

TEST(UDPSocketTest, DeadlineSetAndCleared) {
  auto a = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto b = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(a && b);
  std::array<uint8_t, 8> buf;
  // A short deadline with nothing to read times out.
  ASSERT_TRUE(b->SetReadDeadline(MonoClock::now() + milliseconds(10)));
  EXPECT_TRUE(failsWith(b->ReadFrom(buf), ErrReadTimeout()));
  // A passed deadline wins even over a queued datagram...
  ASSERT_TRUE(a->WriteTo(bytes("q"), b->LocalAddr()));
  EXPECT_TRUE(failsWith(b->ReadFrom(buf), ErrReadTimeout()));
  // ...which a cleared deadline then reads.
  ASSERT_TRUE(b->SetReadDeadline(std::nullopt));
  auto got = b->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->n, 1u);
  // A blocked reader without a deadline gets a datagram sent later.
  BackgroundRead read(*b);
  ASSERT_TRUE(a->WriteTo(bytes("later"), b->LocalAddr()));
  const auto* later = read.Wait();
  ASSERT_NE(later, nullptr);
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ((*later)->n, 5u);
}

TEST(UDPSocketTest, UnreachablePeerDoesNotEndTheReader) {
  // A datagram to a closed port draws an ICMP port unreachable; whatever
  // the system reports for it, the next read still gets the next datagram.
  auto s = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto peer = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto gone = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(s && peer && gone);
  const UDPAddr closedPort = gone->LocalAddr();
  ASSERT_TRUE(gone->Close());
  ASSERT_TRUE(s->WriteTo(bytes("to nobody"), closedPort));
  ASSERT_TRUE(peer->WriteTo(bytes("hi"), s->LocalAddr()));
  ASSERT_TRUE(s->SetReadDeadline(MonoClock::now() + kBound));
  std::array<uint8_t, 8> buf;
  const auto got = s->ReadFrom(buf);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->source, peer->LocalAddr());
  EXPECT_TRUE(s->WriteTo(bytes("again"), closedPort).has_value());
}

TEST(UDPSocketTest, Batches) {
  auto a = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto b = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->SetReadDeadline(MonoClock::now() + kBound));
  const std::vector<std::string> texts = {"one", "", "three", "a longer fourth datagram"};
  std::vector<WriteMessage> out;
  for (const auto& t : texts) out.push_back({bytes(t), b->LocalAddr()});
  const auto sent = a->WriteBatch(out);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(*sent, texts.size());

  std::vector<std::array<uint8_t, 8>> bufs(6);
  std::vector<ReadMessage> in;
  for (auto& buf : bufs) in.push_back({buf, {}});
  size_t received = 0;
  while (received < texts.size()) {
    const auto n = b->ReadBatch(std::span(in).subspan(received));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_GE(*n, 1u);
    received += *n;
  }
  ASSERT_EQ(received, texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = in[i].result;
    EXPECT_EQ(r.n, std::min<size_t>(texts[i].size(), 8));
    EXPECT_EQ(r.truncated, texts[i].size() > 8);
    EXPECT_EQ(r.source, a->LocalAddr());
    EXPECT_EQ(std::string(in[i].buf.begin(), in[i].buf.begin() + static_cast<std::ptrdiff_t>(r.n)),
              texts[i].substr(0, r.n));
  }
  // Batch reads honour the deadline too.
  ASSERT_TRUE(b->SetReadDeadline(MonoClock::now() - seconds(1)));
  EXPECT_TRUE(failsWith(b->ReadBatch(in), ErrReadTimeout()));
  // A bad destination stops a batch before it.
  std::vector<WriteMessage> bad = {{bytes("ok"), b->LocalAddr()}, {bytes("bad"), UDPAddr{}}};
  EXPECT_EQ(a->WriteBatch(bad).value_or(99), 1u);
  EXPECT_FALSE(a->WriteBatch(std::span(bad).subspan(1)).has_value());
}

TEST(UDPSocketTest, BatchWritesAddressEachDatagram) {
  // Runs to one destination share its address; a change of destination
  // inside a batch must not.
  auto a = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto b = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto c = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(a && b && c);
  const UDPAddr toB = b->LocalAddr();
  const UDPAddr toC = c->LocalAddr();
  const UDPAddr toCMapped{toC.ip.As16(), toC.port};
  const std::vector<WriteMessage> out = {{bytes("b1"), toB},   {bytes("b2"), toB},       {bytes("c1"), toC},
                                         {bytes("b3"), toB},   {bytes("c2"), toCMapped}, {bytes(""), toCMapped}};
  ASSERT_EQ(a->WriteBatch(out).value_or(0), out.size());
  auto readAll = [](UDPSocket& s, size_t want) {
    std::vector<std::string> got;
    std::vector<std::array<uint8_t, 8>> bufs(8);
    std::vector<ReadMessage> in;
    for (auto& buf : bufs) in.push_back({buf, {}});
    (void)s.SetReadDeadline(MonoClock::now() + kBound);
    while (got.size() < want) {
      const auto n = s.ReadBatch(in);
      if (!n) break;
      for (size_t i = 0; i < *n; ++i) got.emplace_back(in[i].buf.begin(), in[i].buf.begin() + in[i].result.n);
    }
    return got;
  };
  EXPECT_EQ(readAll(*b, 3), (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(readAll(*c, 3), (std::vector<std::string>{"c1", "c2", ""}));
}

// A packet socket with only the single-datagram operations, over a UDP
// socket; writes to `refused` fail.
class SingleDatagramConn final : public PacketConn {
 public:
  SingleDatagramConn(std::unique_ptr<UDPSocket> inner, UDPAddr refused) : inner_(std::move(inner)), refused_(refused) {}
  Result<ReadResult> ReadFrom(std::span<uint8_t> buf) override { return inner_->ReadFrom(buf); }
  Status WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) override {
    if (dest == refused_) return Fail("refused");
    return inner_->WriteTo(data, dest);
  }
  Status SetReadDeadline(std::optional<MonoTime> d) override { return inner_->SetReadDeadline(d); }
  UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<UDPSocket> inner_;
  const UDPAddr refused_;
};

TEST(UDPSocketTest, SingleDatagramSocketsBatchThroughTheDefaults) {
  auto peer = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(peer);
  const UDPAddr refused{IPAddr::V4Loopback(), 9};
  SingleDatagramConn conn(bindOrDie("127.0.0.1:0", BindFamily::kIPv4), refused);
  const UDPAddr to = peer->LocalAddr();

  // Writes stop before the first refused message, and fail only when that
  // is the first.
  const std::vector<WriteMessage> out = {{bytes("one"), to}, {bytes("two"), to}, {bytes("x"), refused}, {bytes("y"), to}};
  EXPECT_EQ(conn.WriteBatch(out).value_or(99), 2u);
  EXPECT_FALSE(conn.WriteBatch(std::span(out).subspan(2)).has_value());
  EXPECT_EQ(conn.WriteBatch(std::span(out).subspan(3)).value_or(99), 1u);

  // Reads take one datagram at a time, however many are queued.
  ASSERT_TRUE(peer->WriteTo(bytes("first"), conn.LocalAddr()));
  ASSERT_TRUE(peer->WriteTo(bytes("second"), conn.LocalAddr()));
  ASSERT_TRUE(conn.SetReadDeadline(MonoClock::now() + kBound));
  std::array<std::array<uint8_t, 16>, 2> bufs;
  std::array<ReadMessage, 2> in = {ReadMessage{bufs[0], {}}, ReadMessage{bufs[1], {}}};
  for (const std::string_view want : {"first", "second"}) {
    ASSERT_EQ(conn.ReadBatch(in).value_or(0), 1u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bufs[0].data()), in[0].result.n), want);
    EXPECT_EQ(in[0].result.source, to);
  }
}

TEST(UDPSocketTest, ConcurrentWritersReadersAndClose) {
  // Bounded traffic from several writers while a reader runs, then a close
  // from a third thread: nothing may crash or hang, and the reader ends
  // with ErrConnClosed.
  auto a = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  auto b = bindOrDie("127.0.0.1:0", BindFamily::kIPv4);
  ASSERT_TRUE(a && b);
  std::atomic<int> reads{0};
  Signal firstRead;
  Signal readerDone;
  Result<ReadResult> last = Fail(Error::New("none"));
  std::thread reader([&] {
    std::array<uint8_t, 32> buf;
    for (;;) {
      last = b->ReadFrom(buf);
      if (!last) break;
      ++reads;
      firstRead.Raise();
    }
    readerDone.Raise();
  });
  // The reader is running before the writers start.
  ASSERT_TRUE(a->WriteTo(bytes("first"), b->LocalAddr()));
  if (!firstRead.WaitFor(kBound)) (void)b->Close();
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)a->WriteTo(bytes("payload"), b->LocalAddr());
    });
  }
  for (auto& t : writers) t.join();
  std::thread closer([&] { ASSERT_TRUE(b->Close().has_value()); });
  closer.join();
  ASSERT_TRUE(readerDone.WaitFor(kBound));
  reader.join();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), ErrConnClosed());
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace orbelune::platform
