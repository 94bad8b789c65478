#include "platform/constant_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace orbelune::platform {
namespace {

TEST(ConstantTimeEqualTest, ComparesBytesAndLengths) {
  const std::vector<uint8_t> a = {1, 2, 3, 4};
  const std::vector<uint8_t> same = {1, 2, 3, 4};
  const std::vector<uint8_t> last = {1, 2, 3, 5};
  const std::vector<uint8_t> shorter = {1, 2, 3};
  EXPECT_TRUE(ConstantTimeEqual(a, same));
  EXPECT_FALSE(ConstantTimeEqual(a, last));
  EXPECT_FALSE(ConstantTimeEqual(a, shorter));
  EXPECT_FALSE(ConstantTimeEqual(shorter, a));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_FALSE(ConstantTimeEqual({}, a));
}

}  // namespace
}  // namespace orbelune::platform
