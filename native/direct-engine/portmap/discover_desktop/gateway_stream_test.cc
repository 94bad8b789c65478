#include "portmap/discover_desktop/gateway_stream.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/scripted_gateway.h"

namespace orbelune::portmap {
namespace {

using platform::Context;
using testing::ScriptedGateway;
using namespace std::chrono_literals;

TEST(GatewayStream, DeliversInOrderUntilEveryProducerFinished) {
  GatewayStream stream(2);
  auto a = std::make_shared<ScriptedGateway>("PCP");
  auto b = std::make_shared<ScriptedGateway>("NAT-PMP");
  stream.Deliver(a);
  stream.Deliver(nullptr);  // an empty delivery
  stream.Finish();
  stream.Deliver(b);
  std::vector<std::shared_ptr<Gateway>> got;
  for (int i = 0; i < 3; ++i) got.push_back(stream.Next(Context::Background()).value_or(a));
  EXPECT_EQ(got, (std::vector<std::shared_ptr<Gateway>>{a, nullptr, b}));
  std::thread last([&] { stream.Finish(); });
  EXPECT_FALSE(stream.Next(Context::Background()).has_value());
  last.join();
  EXPECT_FALSE(stream.Next(Context::Background()).has_value());  // stays ended
}

TEST(GatewayStream, TheConsumersContextEndsTheWait) {
  GatewayStream stream(1);  // a producer that never finishes
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_FALSE(stream.Next(ctx).has_value());
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_FALSE(stream.Next(ctx).has_value());
    canceller.join();
  }
  // A gateway still waiting is not handed out once the context has ended.
  stream.Deliver(std::make_shared<ScriptedGateway>("PCP"));
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(stream.Next(ended).has_value());
}

TEST(GatewayStream, ManyProducersAtOnce) {
  constexpr int kProducers = 3;
  constexpr int kEach = 100;
  GatewayStream stream(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&stream] {
      for (int i = 0; i < kEach; ++i) stream.Deliver(std::make_shared<ScriptedGateway>("PCP"));
      stream.Finish();
    });
  }
  std::vector<std::shared_ptr<Gateway>> got;  // kept alive, so no address is reused
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  while (auto g = stream.Next(ctx)) got.push_back(*g);
  cancel();
  for (auto& t : producers) t.join();
  const std::set<Gateway*> distinct = [&got] {
    std::set<Gateway*> s;
    for (const auto& g : got) s.insert(g.get());
    return s;
  }();
  EXPECT_EQ(got.size(), static_cast<size_t>(kProducers * kEach));
  EXPECT_EQ(distinct.size(), got.size());
}

}  // namespace
}  // namespace orbelune::portmap
