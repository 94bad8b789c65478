#include "platform/interfaces.h"

#include <gtest/gtest.h>

#include <set>

namespace orbelune::platform {
namespace {

TEST(InterfacesTest, SystemListHasAnUpLoopback) {
  const auto list = SystemInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::set<std::string> names;
  std::set<int> indexes;
  bool loopbackV4 = false;
  for (const auto& iface : *list) {
    SCOPED_TRACE(iface.name);
    EXPECT_TRUE(names.insert(iface.name).second) << "interface listed twice";
    EXPECT_GT(iface.index, 0);
    EXPECT_TRUE(indexes.insert(iface.index).second);
    ASSERT_TRUE(iface.addrs.has_value());
    for (const auto& a : *iface.addrs) {
      EXPECT_TRUE(a.ip.IsValid());
      EXPECT_GE(a.prefixLen, 0);
      EXPECT_LE(a.prefixLen, a.ip.Is4() ? 32 : 128);
      if (iface.loopback && iface.up && a.ip == IPAddr::V4Loopback()) {
        loopbackV4 = true;
        EXPECT_EQ(a.prefixLen, 8);
      }
    }
  }
  EXPECT_TRUE(loopbackV4) << "no up loopback interface holding 127.0.0.1/8";
}

}  // namespace
}  // namespace orbelune::platform
