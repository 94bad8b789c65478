#include "wire/capability.h"

#include <gtest/gtest.h>

#include <string>

namespace orbelune::wire {
namespace {

using platform::Error;

// 32 bytes 0x00..0x1f.
constexpr const char* kCanonical = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(Capability, DecodeCanonical) {
  const auto got = decodeCapability(kCanonical);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], i);
  EXPECT_EQ(capabilityBytes(kCanonical), got);
}

TEST(Capability, DecodeFailures) {
  const std::string c = kCanonical;
  const struct {
    const char* name;
    std::string text;
    const Error* want;
  } cases[] = {
      {"empty", "", &ErrCapabilityLength()},
      {"42 characters", c.substr(0, 42), &ErrCapabilityLength()},
      {"44 with padding", c + "=", &ErrCapabilityLength()},
      {"44 characters", c + "A", &ErrCapabilityLength()},
      {"plus", "+" + c.substr(1), &ErrInvalidCapability()},
      {"slash", c.substr(0, 20) + "/" + c.substr(21), &ErrInvalidCapability()},
      {"padding inside", c.substr(0, 42) + "=", &ErrInvalidCapability()},
      {"line break", c.substr(0, 21) + "\n" + c.substr(22), &ErrInvalidCapability()},
      {"space", " " + c.substr(1), &ErrInvalidCapability()},
      {"non-ascii", "\xc3" + c.substr(1), &ErrInvalidCapability()},
      // The last character carries 2 bits beyond the 32 bytes; "8" (0b111100)
      // leaves them zero, "9" (0b111101) and "h" (0b100001) do not.
      {"unused bits set", c.substr(0, 42) + "9", &ErrInvalidCapability()},
      {"unused bits set, low", c.substr(0, 42) + "h", &ErrInvalidCapability()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = decodeCapability(tc.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *tc.want);
  }
  EXPECT_EQ(ErrCapabilityLength().Message(), "native-direct: capability encoding has wrong length");
  EXPECT_EQ(ErrInvalidCapability().Message(), "native-direct: invalid capability");
}

TEST(Capability, NewCapabilityIsCanonicalAndFresh) {
  const auto a = NewCapability();
  const auto b = NewCapability();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), kCapabilityTextSize);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(decodeCapability(*a).has_value());
}

}  // namespace
}  // namespace orbelune::wire
