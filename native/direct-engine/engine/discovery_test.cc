// STUN discovery against scripted servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/loopback.h"
#include "testing/stun_responder.h"

namespace orbelune::engine {
namespace {

using platform::Context;
using platform::Is;
using platform::IPAddr;
using platform::UDPAddr;
using testing::STUNReply;
using testing::STUNResponder;
using testing::STUNResponderOptions;

const UDPAddr kPublic = *UDPAddr::Parse("198.51.100.7:40000");

wire::Endpoint srflx(const UDPAddr& addr) {
  return wire::Endpoint{.Type = "srflx", .Address = addr.ip.String(), .Port = addr.port, .Transport = "udp",
                        .MappingProtocol = ""};
}

std::shared_ptr<Engine> newEngine(std::shared_ptr<platform::PacketConn> socket = nullptr) {
  if (!socket) socket = testing::BindLoopbackUDP();
  auto engine = NewEngine(socket, testing::MakeDescriptor(2, {srflx(kPublic)}));
  return engine ? *engine : nullptr;
}

std::unique_ptr<STUNResponder> server(std::vector<STUNReply> replies, std::optional<UDPAddr> mapped = kPublic) {
  auto s = STUNResponder::Start(STUNResponderOptions{.replies = std::move(replies), .mapped = mapped});
  return s ? std::move(*s) : nullptr;
}

struct OneServerCase {
  const char* name;
  std::vector<STUNReply> replies;
  std::optional<UDPAddr> mapped;
  std::vector<wire::Endpoint> want;
};

TEST(DiscoverSTUNTest, OneServer) {
  const UDPAddr v6 = *UDPAddr::Parse("[2001:470::1]:40000");
  const OneServerCase cases[] = {
      {"a plain answer", {STUNReply::kSuccess}, kPublic, {srflx(kPublic)}},
      {"stray and mismatching datagrams before the answer",
       {STUNReply::kFromOtherSocket, STUNReply::kShort, STUNReply::kBadCookie, STUNReply::kBadLength,
        STUNReply::kWrongTransaction, STUNReply::kErrorResponse, STUNReply::kSuccess},
       kPublic,
       {srflx(kPublic)}},
      {"an answer without XOR-MAPPED-ADDRESS ends the wait",
       {STUNReply::kNoMappedAddress, STUNReply::kSuccess},
       kPublic,
       {}},
      {"a private mapped address", {STUNReply::kSuccess}, *UDPAddr::Parse("192.168.1.10:5000"), {}},
      {"a global IPv6 mapped address",
       {STUNReply::kSuccess},
       v6,
       {wire::Endpoint{.Type = "global-v6", .Address = "2001:470::1", .Port = 40000, .Transport = "udp",
                       .MappingProtocol = ""}}},
      {"a unique-local IPv6 mapped address", {STUNReply::kSuccess}, *UDPAddr::Parse("[fd00::1]:40000"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = newEngine();
    auto stun = server(c.replies, c.mapped);
    ASSERT_TRUE(engine && stun);
    const std::vector<UDPAddr> servers = {stun->Addr()};
    auto [found, st] = engine->DiscoverSTUN(Context::Background(), servers);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(found, c.want);
    EXPECT_EQ(stun->Requests(), 1);
  }
}

TEST(DiscoverSTUNTest, SameMappingFromTwoServersIsOneEndpoint) {
  auto engine = newEngine();
  auto a = server({STUNReply::kSuccess});
  auto b = server({STUNReply::kSuccess});
  const UDPAddr other = *UDPAddr::Parse("198.51.100.7:40001");
  auto c = server({STUNReply::kSuccess}, other);
  const std::vector<UDPAddr> servers = {a->Addr(), b->Addr(), c->Addr()};
  auto [found, st] = engine->DiscoverSTUN(Context::Background(), servers);
  ASSERT_TRUE(st);
  EXPECT_EQ(found, (std::vector{srflx(kPublic), srflx(other)}));
}

TEST(DiscoverSTUNTest, DualStackSocketMatchesIPv4Servers) {
  // An engine's own socket is dual-stack and sees IPv4 servers in the
  // IPv4-mapped form; their answers still count.
  auto engine = NewEngine(nullptr, testing::MakeDescriptor(2, {srflx(kPublic)}));
  ASSERT_TRUE(engine);
  auto reporting = server({STUNReply::kSuccess});
  const std::vector<UDPAddr> servers = {reporting->Addr()};
  auto [learnt, st] = (*engine)->DiscoverSTUN(Context::Background(), servers);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(learnt, std::vector{srflx(kPublic)});
}

TEST(DiscoverSTUNTest, SilentServerIsSkippedAndTheNextAsked) {
  auto engine = newEngine();
  auto silent = server({});
  auto answering = server({STUNReply::kSuccess});
  const std::vector<UDPAddr> servers = {silent->Addr(), answering->Addr()};
  auto [found, st] = engine->DiscoverSTUN(Context::Background(), servers);
  ASSERT_TRUE(st);
  EXPECT_EQ(found, std::vector{srflx(kPublic)});
  EXPECT_EQ(silent->Requests(), 1);
  EXPECT_EQ(answering->Requests(), 1);
}

TEST(DiscoverSTUNTest, ContextDeadlineCutsTheWaitShort) {
  auto engine = newEngine();
  auto first = server({});
  auto second = server({STUNReply::kSuccess});
  const std::vector<UDPAddr> servers = {first->Addr(), second->Addr()};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto [found, st] = engine->DiscoverSTUN(ctx, servers);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), platform::ErrDeadlineExceeded()));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(second->Requests(), 0);
}

TEST(DiscoverSTUNTest, CancellationIsNoticedAfterTheServerIsDone) {
  // Collected endpoints come back undeduplicated with the context's error.
  auto engine = newEngine();
  auto a = server({STUNReply::kSuccess});
  auto b = server({STUNReply::kSuccess});
  const std::vector<UDPAddr> servers = {a->Addr(), b->Addr()};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [found, st] = engine->DiscoverSTUN(ctx, servers);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), platform::ErrCanceled()));
  EXPECT_EQ(found, std::vector{srflx(kPublic)});
  EXPECT_EQ(b->Requests(), 0);
}

TEST(DiscoverSTUNTest, RefusesBadServerListsAndBusyEngines) {
  auto engine = newEngine();
  auto stun = server({STUNReply::kSuccess});
  const std::vector<UDPAddr> five(5, stun->Addr());
  EXPECT_TRUE(Is(engine->DiscoverSTUN(Context::Background(), five).second.error(), ErrSTUNServerCount()));
  EXPECT_TRUE(Is(engine->DiscoverSTUN(Context::Background(), {}).second.error(), ErrSTUNServerCount()));
  const std::vector<UDPAddr> withNil = {stun->Addr(), UDPAddr{}};
  auto [found, st] = engine->DiscoverSTUN(Context::Background(), withNil);
  EXPECT_TRUE(Is(st.error(), ErrNilSTUNServer()));
  EXPECT_TRUE(found.empty());

  auto peer = newEngine();
  auto remote = testing::MakeDescriptor(2, {testing::HostEndpoint(peer->Conn()->LocalAddr())}, 60'000, "peer-b",
                                        "peer-a");
  ASSERT_TRUE(engine->StartProbe(platform::UnixMillis(), remote));
  const std::vector<UDPAddr> one = {stun->Addr()};
  EXPECT_TRUE(Is(engine->DiscoverSTUN(Context::Background(), one).second.error(), ErrEngineBusy()));
  ASSERT_TRUE(engine->Close());
  EXPECT_TRUE(Is(engine->DiscoverSTUN(Context::Background(), one).second.error(), ErrEngineClosed()));
}

TEST(DiscoverSTUNTest, LeavesNoReadDeadlineBehind) {
  auto engine = newEngine();
  auto stun = server({STUNReply::kSuccess});
  const std::vector<UDPAddr> servers = {stun->Addr()};
  ASSERT_TRUE(engine->DiscoverSTUN(Context::Background(), servers).second);
  // A read now blocks until a datagram arrives instead of timing out.
  auto conn = engine->Conn();
  platform::Signal readDone;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = testing::BindLoopbackUDP();
    const uint8_t ping[] = {1};
    if (s) (void)s->WriteTo(ping, conn->LocalAddr());
    // Bounds the read below should the datagram get lost.
    if (!readDone.WaitFor(std::chrono::seconds(5))) (void)conn->Close();
  });
  std::array<uint8_t, 16> buf{};
  auto got = conn->ReadFrom(buf);
  readDone.Raise();
  sender.join();
  EXPECT_TRUE(got) << got.error().Message();
}

}  // namespace
}  // namespace orbelune::engine
