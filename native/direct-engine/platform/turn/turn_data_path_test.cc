// The relay's data path allocates nothing per datagram: the heap
// allocations of the server's threads (every thread but the test's own) are
// counted while datagrams flow both ways, on channels and as Send and Data
// indications.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/stun/builder.h"
#include "platform/stun/channel_data.h"
#include "testing/turn_test_fixture.h"

namespace {
std::atomic<long> gAllocations{0};
thread_local bool tNotCounted = false;  // set on the test's own thread
}  // namespace

void* operator new(std::size_t n) {
  if (!tNotCounted) gAllocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orbelune::platform::turn {
namespace {

using testing::TurnClient;

std::vector<uint8_t> sendIndication(const UDPAddr& peer, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(stun::kMaxMessageSize);
  stun::Builder b(out, stun::MessageType{stun::Method::kSend, stun::Class::kIndication}, stun::TransactionID{});
  b.AddXorAddress(stun::kAttrXorPeerAddress, peer);
  b.Add(stun::kAttrData, data);
  out.resize(b.Finish().value().size());
  return out;
}

TEST_F(TurnServerTest, DataPathAllocatesNothingPerDatagram) {
  start();
  TurnClient c = newClient();
  auto channelPeer = bindLoopback();
  auto indicationPeer = bindLoopback();
  auto relayed = c.Allocate();
  ASSERT_TRUE(relayed.has_value());
  ASSERT_TRUE(c.CreatePermission(indicationPeer->LocalAddr()).value().isSuccess());
  ASSERT_TRUE(c.ChannelBind(0x4000, channelPeer->LocalAddr()).value().isSuccess());

  const std::vector<uint8_t> payload(1200, 0xab);
  std::vector<uint8_t> channelData(stun::kChannelDataHeaderSize + payload.size());
  stun::WriteChannelDataHeader(channelData, 0x4000, static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), channelData.begin() + stun::kChannelDataHeaderSize);
  const std::vector<uint8_t> indication = sendIndication(indicationPeer->LocalAddr(), payload);
  const UDPAddr server = listener_->LocalAddr();
  std::vector<uint8_t> buf(65536);

  // One datagram each way on each path; true when all four arrived.
  PacketConn& client = c.Conn();
  // What the client reads: ChannelData, or a STUN message (a Data indication).
  auto clientReads = [&](bool channel) {
    auto rd = client.ReadFrom(buf);
    if (!rd) return false;
    const std::span<const uint8_t> got = std::span<const uint8_t>(buf).first(rd->n);
    return channel ? stun::IsChannelData(got) : stun::IsMessage(got);
  };
  auto round = [&] {
    bool ok = client.WriteTo(channelData, server).has_value();
    ok = ok && channelPeer->ReadFrom(buf).has_value();
    ok = ok && channelPeer->WriteTo(payload, *relayed).has_value();
    ok = ok && clientReads(true);
    ok = ok && client.WriteTo(indication, server).has_value();
    ok = ok && indicationPeer->ReadFrom(buf).has_value();
    ok = ok && indicationPeer->WriteTo(payload, *relayed).has_value();
    ok = ok && clientReads(false);
    return ok;
  };
  const MonoTime limit = MonoClock::now() + 10s;
  for (PacketConn* conn : {&client, static_cast<PacketConn*>(channelPeer.get()),
                           static_cast<PacketConn*>(indicationPeer.get())}) {
    ASSERT_TRUE(conn->SetReadDeadline(limit));
  }
  tNotCounted = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(round()) << "warm-up";

  const long before = gAllocations.load();
  bool ok = true;
  for (int i = 0; i < 50 && ok; ++i) ok = round();
  const long during = gAllocations.load() - before;
  tNotCounted = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(during, 0) << "heap allocations while 400 datagrams were relayed";
}

}  // namespace
}  // namespace orbelune::platform::turn
