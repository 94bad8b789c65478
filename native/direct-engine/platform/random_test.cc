#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace orbelune::platform {
namespace {

TEST(RandomTest, FillsBuffers) {
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  // 256 random bits: all zero or equal twice would be a broken source.
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes({}).has_value());
}

TEST(RandomTest, FirstUseFromManyThreads) {
  // The one-time library initialisation must be safe when threads race to it.
  std::vector<std::thread> threads;
  std::vector<std::array<uint8_t, 16>> out(8);
  for (auto& buf : out) {
    threads.emplace_back([&buf] { ASSERT_TRUE(RandomBytes(buf).has_value()); });
  }
  for (auto& t : threads) t.join();
  std::set<std::array<uint8_t, 16>> distinct(out.begin(), out.end());
  EXPECT_EQ(distinct.size(), out.size());
}

}  // namespace
}  // namespace orbelune::platform
