#include "cmd/orbelune-direct/messages.h"

#include <gtest/gtest.h>

#include "cmd/orbelune-direct/control_line.h"

namespace orbelune::cmd {
namespace {

using platform::Error;
namespace json = platform::json;
using namespace std::string_literals;

TEST(ParseObjectTest, Accepts) {
  struct Case {
    std::string line;
    lineMessage want;
  };
  const Case cases[] = {
      {"{}", {}},
      // The second of two carriage returns stays on the line: white space.
      {"{\"v\":1}\r", {{"v", "1"}}},
      {R"({"v":1,"type":"t","token":"k"})", {{"v", "1"}, {"type", R"("t")"}, {"token", R"("k")"}}},
      // Values are kept as raw text and not judged.
      {R"({"o":{"a":[1,{"b":null}]},"e":2e10,"f":-1.5,"s":"\u003c"})",
       {{"o", R"({"a":[1,{"b":null}]})"}, {"e", "2e10"}, {"f", "-1.5"}, {"s", R"("\u003c")"}}},
      {R"({"\u0076":1})", {{"v", "1"}}},
  };
  for (const Case& c : cases) {
    auto got = parseObject(c.line);
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(ParseObjectTest, Refuses) {
  struct Case {
    std::string line;
    const Error* want;  // nullptr: the tokenizer's own error
  };
  const Case cases[] = {
      {"", &ErrMessageBound()},
      {"{" + std::string(16382, ' ') + "}" + " ", &ErrMessageBound()},
      {"[]", &ErrObjectRequired()},
      {R"("x")", &ErrObjectRequired()},
      {"x", &ErrObjectRequired()},
      {" ", &ErrObjectRequired()},
      {"null", &ErrObjectRequired()},
      {R"({"":1})", &ErrStringKeyRequired()},
      {R"({"v":1,"v":1})", &ErrDuplicateField()},
      {R"({"v":1,"\u0076":2})", &ErrDuplicateField()},
      {R"({"a":1)", &ErrObjectNotClosed()},
      {R"({"a":1])", &ErrObjectNotClosed()},
      {"{", &ErrObjectNotClosed()},
      {"{}{}", &ErrTrailingJSON()},
      {R"({"v":1} {"v":1})", &ErrTrailingJSON()},
      {"{} x", &ErrTrailingJSON()},
      {R"({"a":1,})", nullptr},
      {R"({a:1})", nullptr},
      {R"({"a":})", nullptr},
      {R"({"a":tru})", nullptr},
  };
  const Error* fixed[] = {&ErrMessageBound(),   &ErrObjectRequired(),  &ErrStringKeyRequired(),
                          &ErrDuplicateField(), &ErrObjectNotClosed(), &ErrTrailingJSON()};
  for (const Case& c : cases) {
    auto got = parseObject(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    if (c.want) {
      EXPECT_EQ(got.error(), *c.want) << c.line << ": " << got.error().Message();
    } else {
      for (const Error* f : fixed) EXPECT_FALSE(got.error() == *f) << c.line << ": " << got.error().Message();
    }
  }
  // 16384 bytes is the largest message.
  EXPECT_TRUE(parseObject("{" + std::string(16382, ' ') + "}").has_value());
}

TEST(ValuesTest, ExactKeys) {
  const lineMessage msg{{"v", "1"}, {"type", "\"t\""}, {"token", "\"k\""}};
  EXPECT_TRUE(exactKeys(msg, {"v", "type", "token"}));
  EXPECT_TRUE(exactKeys(msg, {"token", "v", "type"}));
  EXPECT_FALSE(exactKeys(msg, {"v", "type"}));
  EXPECT_FALSE(exactKeys(msg, {"v", "type", "token", "peerId"}));
  EXPECT_FALSE(exactKeys(msg, {"v", "type", "Token"}));
  EXPECT_TRUE(exactKeys(lineMessage{}, {}));
}

TEST(ValuesTest, StringValue) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"("abc")", "abc"}, {R"("\u0041\n")", "A\n"}, {"", ""},     {"null", ""},
      {"1", ""},           {"[\"a\"]", ""},          {"true", ""}, {R"({"a":"b"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stringValue(c.raw), c.want) << c.raw;
}

TEST(ValuesTest, IntegerValues) {
  struct Case {
    std::string raw;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  };
  const Case cases[] = {
      {"1", 1, 1},
      {"-7", -7, std::nullopt},
      {"-1", -1, std::nullopt},
      {"null", 0, 0},
      {"", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e0", std::nullopt, std::nullopt},
      {R"("1")", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intValue(c.raw), c.i) << c.raw;
    EXPECT_EQ(uint64Value(c.raw), c.u) << c.raw;
  }
}

TEST(ValuesTest, Rules) {
  struct Case {
    std::string s;
    bool token, id, capability;
  };
  const std::string printable = "!\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~";
  const Case cases[] = {
      {std::string(31, 'a'), false, true, false},
      {std::string(32, 'a'), true, true, false},
      {std::string(43, 'a'), true, true, true},
      {std::string(42, 'a'), true, true, false},
      {std::string(44, 'a'), true, true, false},
      {std::string(96, 'a'), true, true, false},
      {std::string(97, 'a'), false, true, false},
      {std::string(128, '~'), false, true, false},
      {std::string(129, 'a'), false, false, false},
      {"AZaz09_-" + std::string(35, 'x'), true, true, true},
      {std::string(42, 'a') + ".", false, true, false},
      {std::string(42, 'a') + "+", false, true, false},
      {std::string(42, 'a') + "/", false, true, false},
      {std::string(42, 'a') + "=", false, true, false},
      {printable, false, true, false},
      {"", false, false, false},
      {"a b", false, false, false},
      {"a\tb", false, false, false},
      {"a\x7f", false, false, false},
      {"\xc3\xa9", false, false, false},
      {std::string(42, 'a') + "\xff", false, false, false},
      {"a\0b"s, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validToken(c.s), c.token) << c.s;
    EXPECT_EQ(validID(c.s), c.id) << c.s;
    EXPECT_EQ(validCapability(c.s), c.capability) << c.s;
  }
}

TEST(ValuesTest, Envelope) {
  const std::string token(32, 't');
  struct Case {
    std::string line;
    std::string token;
    bool want;
  };
  const Case cases[] = {
      {R"({"v":1,"token":")" + token + "\"}", token, true},
      // Only "v" and "token" are looked at.
      {R"({"v":1,"token":")" + token + R"(","type":5,"x":[]})", token, true},
      {"{}", token, false},
      {R"({"v":2,"token":")" + token + "\"}", token, false},
      {R"({"v":1.0,"token":")" + token + "\"}", token, false},
      {R"({"v":"1","token":")" + token + "\"}", token, false},
      {R"({"v":null,"token":")" + token + "\"}", token, false},
      {R"({"token":")" + token + "\"}", token, false},
      {R"({"v":1,"token":")" + token + "x\"}", token, false},
      {R"({"v":1,"token":null})", token, false},
      {R"({"v":1})", token, false},
      // An unusable control token fails even when the command repeats it.
      {R"({"v":1,"token":""})", "", false},
      {R"({"v":1,"token":"short"})", "short", false},
  };
  for (const Case& c : cases) {
    auto msg = parseObject(c.line);
    ASSERT_TRUE(msg.has_value()) << c.line;
    EXPECT_EQ(validEnvelope(*msg, c.token), c.want) << c.line;
  }
}

TEST(ValuesTest, Hello) {
  const std::string token(32, 'k');
  auto hello = [&](const std::string& v, const std::string& type, const std::string& tok,
                   const std::string& platform, const std::string& engine, const std::string& policy) {
    return R"({"v":)" + v + R"(,"type":)" + type + R"(,"token":)" + tok + R"(,"platform":)" + platform +
           R"(,"engine":)" + engine + R"(,"policy":)" + policy + "}";
  };
  const std::string v = "1", type = R"("direct-shell-hello-v1")", tok = "\"" + token + "\"",
                    desktop = R"("desktop")", engine = R"("orbelune-native-direct")", policy = R"("direct-only")";
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {hello(v, type, tok, desktop, engine, policy), true},
      {hello(v, type, tok, R"("android")", engine, policy), true},
      {hello(v, type, R"("\u006b)" + std::string(31, 'k') + "\"", desktop, engine, policy), true},
      {hello("1.0", type, tok, desktop, engine, policy), false},
      {hello("null", type, tok, desktop, engine, policy), false},
      {hello("2", type, tok, desktop, engine, policy), false},
      {hello(v, R"("native-direct-ack-v1")", tok, desktop, engine, policy), false},
      {hello(v, type, "\"" + std::string(31, 'k') + "\"", desktop, engine, policy), false},
      {hello(v, type, "\"" + std::string(97, 'k') + "\"", desktop, engine, policy), false},
      {hello(v, type, "null", desktop, engine, policy), false},
      {hello(v, type, tok, R"("ios")", engine, policy), false},
      {hello(v, type, tok, "null", engine, policy), false},
      {hello(v, type, tok, desktop, R"("orbelune")", policy), false},
      {hello(v, type, tok, desktop, engine, R"("relay")"), false},
      {R"({"v":1,"type":"direct-shell-hello-v1","token":")" + token +
           R"(","platform":"desktop","engine":"orbelune-native-direct"})",
       false},
      {R"({"v":1,"type":"direct-shell-hello-v1","token":")" + token +
           R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only","x":1})",
       false},
  };
  for (const Case& c : cases) {
    auto msg = parseObject(c.line);
    ASSERT_TRUE(msg.has_value()) << c.line;
    EXPECT_EQ(validateHello(*msg), c.want) << c.line;
  }
}

TEST(EventsTest, Encoding) {
  auto encode = [](json::Object event) {
    event.Set("token", json::Value::String("TOKEN"));
    auto text = json::Encode(event);
    return text ? *text : "<" + text.error().Message() + ">";
  };
  EXPECT_EQ(encode(helloAckEvent()),
            R"({"engine":"orbelune-native-direct","policy":"direct-only","token":"TOKEN",)"
            R"("type":"direct-shell-hello-ack-v1","v":1,"version":")" + std::string(kEngineVersion) + "\"}");
  EXPECT_EQ(encode(statusEvent(kStatusAttested, std::nullopt)),
            R"({"reason":null,"status":"attested","token":"TOKEN","type":"native-direct-status-v1","v":1})");
  EXPECT_EQ(encode(statusEvent(kStatusUnavailable, "direct-unavailable")),
            R"({"reason":"direct-unavailable","status":"unavailable","token":"TOKEN",)"
            R"("type":"native-direct-status-v1","v":1})");
  EXPECT_EQ(encode(peerStatusEvent("peer<&>", 18446744073709551615u, kStatusProbing, std::nullopt)),
            R"({"generation":18446744073709551615,"peerId":"peer\u003c\u0026\u003e","reason":null,)"
            R"("status":"probing","token":"TOKEN","type":"native-direct-peer-status-v1","v":1})");

  auto signal = json::Parse(R"({"v":1,"type":"native-direct-signal","endpoints":[{"type":"host","port":1}]})");
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(encode(peerSignalEvent("p", 2, *signal)),
            R"({"generation":2,"peerId":"p","signal":{"endpoints":[{"port":1,"type":"host"}],)"
            R"("type":"native-direct-signal","v":1},"token":"TOKEN","type":"native-direct-signal-v1","v":1})");

  EXPECT_EQ(encode(peerICEEvent("p", 3, json::Value::Raw(R"({"type":"srflx","address":"203.0.113.7","port":9})"),
                                credentialsObject("127.0.0.1", 3478, "user", "pass", 1700000000000),
                                json::Value::Raw(R"({"type":"host","address":"192.0.2.1","port":8})"))),
            R"({"advertisedLocalEndpoint":{"type":"host","address":"192.0.2.1","port":8},)"
            R"("credentials":{"address":"127.0.0.1","expiresAt":1700000000000,"password":"pass","port":3478,)"
            R"("username":"user"},"generation":3,"peerId":"p",)"
            R"("selectedRemoteEndpoint":{"type":"srflx","address":"203.0.113.7","port":9},)"
            R"("token":"TOKEN","type":"native-direct-loopback-ice-v1","v":1})");
}

}  // namespace
}  // namespace orbelune::cmd
