#include "platform/error.h"

#include <gtest/gtest.h>

namespace orbelune::platform {
namespace {

const Error& errTestFixed() {
  static const Error& e = Error::Fixed("test: fixed");
  return e;
}

TEST(ErrorTest, IdentityNotMessage) {
  const Error a = Error::New("same text");
  const Error b = Error::New("same text");
  EXPECT_NE(a, b);
  EXPECT_FALSE(Is(a, b));
  const Error copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_TRUE(Is(copy, a));
  EXPECT_EQ(errTestFixed(), errTestFixed());
}

TEST(ErrorTest, WrapKeepsCauseAndPrintsIt) {
  const Error wrapped = Error::Wrap("native-direct: stun: %w (server 1)", errTestFixed());
  EXPECT_EQ(wrapped.Message(), "native-direct: stun: test: fixed (server 1)");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(*wrapped.Cause(), errTestFixed());
  EXPECT_NE(wrapped, errTestFixed());

  // Without "%w" the cause's message is appended.
  EXPECT_EQ(Error::Wrap("outer: ", errTestFixed()).Message(), "outer: test: fixed");
  // Only the first "%w" is replaced.
  EXPECT_EQ(Error::Wrap("%w and %w", errTestFixed()).Message(), "test: fixed and %w");
  EXPECT_EQ(Error::New("plain").Cause(), nullptr);
}

TEST(ErrorTest, IsWalksTheChain) {
  const Error inner = Error::Wrap("middle: %w", errTestFixed());
  const Error outer = Error::Wrap("outer: %w", inner);
  EXPECT_EQ(outer.Message(), "outer: middle: test: fixed");
  EXPECT_TRUE(Is(outer, errTestFixed()));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, outer));
  EXPECT_FALSE(Is(inner, outer));
  // A look-alike with the same message is a different error.
  EXPECT_FALSE(Is(outer, Error::New("test: fixed")));
}

TEST(ErrorTest, ResultHelpers) {
  const Status ok = Ok();
  EXPECT_TRUE(ok.has_value());
  const Result<int> failed = Fail(errTestFixed());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), errTestFixed());
  const Status message = Fail(std::string("ad hoc"));
  EXPECT_EQ(message.error().Message(), "ad hoc");
}

}  // namespace
}  // namespace orbelune::platform
