#include "platform/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbelune::platform {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64URLTest, CapabilityRoundTrip) {
  std::vector<uint8_t> capability(32);
  for (size_t i = 0; i < capability.size(); ++i) capability[i] = static_cast<uint8_t>(i * 37 + 250);
  const std::string text = Base64URLEncode(capability);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const auto back = Base64URLDecode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, capability);
}

TEST(Base64URLTest, KnownVectors) {
  // RFC 4648 section 10, without padding, plus bytes that use "-" and "_".
  const struct {
    std::string_view plain;
    std::string_view text;
  } cases[] = {
      {"", ""},          {"f", "Zg"},           {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Base64URLEncode(bytesOf(c.plain)), c.text);
    const auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytesOf(c.plain));
  }
}

TEST(Base64URLTest, StrictDecodingRefuses) {
  const std::string_view cases[] = {
      "Zg==",                  // padding
      "Zm8=",                  // padding
      "Zg=",                   // partial padding
      "+/+/",                  // the standard alphabet's 62 and 63
      "ab+c",                  //
      "ab/c",                  //
      "Zh",                    // nonzero unused bits (4 of them)
      "Zm9",                   // nonzero unused bits (2 of them)
      "Z",                     // a single character holds no whole byte
      "Zm9vY",                 // nor does 4n+1 characters
      "Zm9v ",                 // trailing space
      "Zm9v\n",                // trailing line break
      "Zm\n9v",                // inner line break
      " Zm9v",                 // leading space
      "Zm9vYmFy!",             // trailing garbage
      std::string_view("Zm9v\0", 5),  // trailing NUL
      "Zm9v.",                 //
  };
  for (const auto text : cases) {
    SCOPED_TRACE(std::string(text));
    const auto out = Base64URLDecode(text);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(Is(out.error(), ErrInvalidBase64URL()));
  }
}

TEST(Base64URLTest, EveryNonCanonicalLastCharacterRefused) {
  // 43 characters carry 258 bits for 256: the last character must have its
  // two low bits zero, so only 16 of the 64 last characters are accepted.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string prefix(42, 'A');
  int accepted = 0;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    const auto out = Base64URLDecode(prefix + alphabet[i]);
    EXPECT_EQ(out.has_value(), i % 4 == 0) << alphabet[i];
    if (out) {
      ++accepted;
      EXPECT_EQ(out->size(), 32u);
    }
  }
  EXPECT_EQ(accepted, 16);
}

}  // namespace
}  // namespace orbelune::platform
