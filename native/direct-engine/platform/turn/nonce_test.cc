#include "platform/turn/nonce.h"

#include <gtest/gtest.h>

#include <string>

namespace orbelune::platform::turn {
namespace {

using namespace std::chrono_literals;

TEST(TurnNonceTest, ValidOnlyForItsClientUntilItExpires) {
  auto source = NonceSource::New(60s);
  auto other = NonceSource::New(60s);
  ASSERT_TRUE(source.has_value() && other.has_value());
  const UDPAddr client = UDPAddr::Parse("127.0.0.1:40000").value();
  const MonoTime t0 = MonoTime() + 5000s;
  const Nonce n = source->Issue(client, t0);
  const std::string text(n.begin(), n.end());

  EXPECT_TRUE(source->IsValid(text, client, t0));
  EXPECT_TRUE(source->IsValid(text, client, t0 + 59s));
  EXPECT_FALSE(source->IsValid(text, client, t0 + 60s)) << "expired";
  EXPECT_FALSE(source->IsValid(text, UDPAddr::Parse("127.0.0.1:40001").value(), t0)) << "other client";
  EXPECT_FALSE(other->IsValid(text, client, t0)) << "other server's secret";

  std::string later = text;  // a client pushing the expiry out
  later[0] = later[0] == 'f' ? 'e' : 'f';
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bad[] = {"", text.substr(1), text + "0", later, upper};
  for (const std::string& b : bad) EXPECT_FALSE(source->IsValid(b, client, t0)) << b;

  EXPECT_NE(text, std::string(source->Issue(client, t0 + 1ms).data(), kNonceSize)) << "nonces change with time";
}

}  // namespace
}  // namespace orbelune::platform::turn
