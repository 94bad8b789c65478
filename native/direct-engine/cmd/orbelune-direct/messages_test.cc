/*
 * Pins down how control lines are read, which values they may carry and the exact text of the
 * events sent back. Most tests walk a local table of inputs and expected results and name the
 * failing row in the message. The envelope and hello tests first pass their lines through
 * parseObject, because the checks work on raw member text and not on the line itself. The event
 * tests encode what a builder returns and compare whole strings, so a change in member order,
 * escaping or number format fails them. The tests share no state and can run in any order.
 */
#include "cmd/orbelune-direct/messages.h"

#include <gtest/gtest.h>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/session_task.h"
#include "platform/json_reader.h"
#include "wire/descriptor.h"

namespace orbelune::cmd {
namespace {

using platform::Error;
namespace json = platform::json;
using namespace std::string_literals;

TEST(ParseObjectTest, Accepts) {
  struct Case {
    std::string line;
    std::vector<json::Member> want;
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
    // Stops the test on a refusal, since the next line reads the value. The streamed error is
    // evaluated only when the assertion fails, so asking for it here is fine on success.
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().Message();
    EXPECT_EQ(*got, LineMessage(c.want)) << c.line;
  }
}

// The control line is read by the wire layer's strict object reader, with
// its errors; the member set is each handler's to check.
TEST(ParseObjectTest, Refuses) {
  struct Case {
    std::string line;
    // When this is set the error's identity is compared and text is ignored. Otherwise only the
    // start of the message is compared, which leaves the JSON reader's own wording after "json: "
    // free to change.
    const Error* want;       // a fixed error, or nullptr
    std::string_view text;  // else the message's start
  };
  const Case cases[] = {
      {"", nullptr, "native-direct: malformed object: json: "},
      {" ", nullptr, "native-direct: malformed object: json: "},
      {"x", nullptr, "native-direct: malformed object: json: "},
      {"[]", &wire::ErrObjectRequired(), ""},
      {R"("x")", &wire::ErrObjectRequired(), ""},
      {"null", &wire::ErrObjectRequired(), ""},
      {R"({"":1})", &wire::ErrUnknownField(), ""},
      {R"({"v":1,"v":1})", nullptr, "native-direct: duplicate field v"},
      {R"({"v":1,"\u0076":2})", nullptr, "native-direct: duplicate field v"},
      {R"({"a":1)", &wire::ErrObjectNotClosed(), ""},
      {R"({"a":1])", &wire::ErrObjectNotClosed(), ""},
      {"{", &wire::ErrObjectNotClosed(), ""},
      {"{}{}", &wire::ErrTrailingJSON(), ""},
      {R"({"v":1} {"v":1})", &wire::ErrTrailingJSON(), ""},
      {"{} x", &wire::ErrTrailingJSON(), ""},
      {R"({"a":1,})", nullptr, "native-direct: malformed key: json: "},
      {R"({a:1})", nullptr, "native-direct: malformed key: json: "},
      {R"({"a":})", nullptr, "native-direct: malformed field a: json: "},
      {R"({"a":tru})", nullptr, "native-direct: malformed field a: json: "},
  };
  for (const Case& c : cases) {
    auto got = parseObject(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    if (c.want) {
      EXPECT_TRUE(platform::Is(got.error(), *c.want)) << c.line << ": " << got.error().Message();
    } else {
      EXPECT_TRUE(got.error().Message().starts_with(c.text)) << c.line << ": " << got.error().Message();
    }
  }
  // The line bound is the reader's (readLine); any line it passes is parsed.
  EXPECT_TRUE(parseObject("{" + std::string(16382, ' ') + "}").has_value());
}

TEST(ValuesTest, ExactKeys) {
  const LineMessage msg({{"v", "1"}, {"type", "\"t\""}, {"token", "\"k\""}});
  EXPECT_TRUE(exactKeys(msg, {"v", "type", "token"}));
  // The order of the names does not matter, neither in the call nor on the line.
  EXPECT_TRUE(exactKeys(msg, {"token", "v", "type"}));
  // Here "token" is the one member too many; in the next check "peerId" is the one missing.
  EXPECT_FALSE(exactKeys(msg, {"v", "type"}));
  EXPECT_FALSE(exactKeys(msg, {"v", "type", "token", "peerId"}));
  // The count matches, three against three, so only a comparison of the names can refuse this. It
  // also shows that case counts.
  EXPECT_FALSE(exactKeys(msg, {"v", "type", "Token"}));
  // An empty message has exactly the empty set of members.
  EXPECT_TRUE(exactKeys(LineMessage(), {}));
}

TEST(ValuesTest, StringValue) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Absent, null and wrongly typed values all come back as "", so a caller cannot tell them apart
  // and has to refuse "" itself. A string inside an array or object is not picked out.
  const Case cases[] = {
      {R"("abc")", "abc"}, {R"("\u0041\n")", "A\n"}, {"", ""},     {"null", ""},
      {"1", ""},           {"[\"a\"]", ""},          {"true", ""}, {R"({"a":"b"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stringValue(c.raw), c.want) << c.raw;
}

TEST(ValuesTest, IntegerValues) {
  struct Case {
    std::string raw;
    // No value means the reader refused the text, which differs from a value of 0.
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  };
  // The limits are tested on both sides: 9223372036854775807 fits both types, one more fits only
  // the unsigned one, and 18446744073709551616 is one past UINT64_MAX and fits neither. Note that
  // null reads as 0 but an absent value gives nothing, so a caller that accepted 0 would also
  // accept null.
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

// The control token's rule beside the identifier rule that commands share
// with descriptors.
TEST(ValuesTest, Rules) {
  struct Case {
    std::string s;
    bool token, id;
  };
  // Runs from '!' to '~' with the ends of the letter ranges standing for the rest. It is 46 bytes
  // long, inside the token's 32 to 96, so the token rule refuses it for its characters and not for
  // its length.
  const std::string printable = "!\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~";
  // Lengths sit on each side of the limits: 31, 32, 96 and 97 for tokens, 128 and 129 for
  // identifiers. The rows of 42 letters plus one character have a valid token length, so the last
  // character alone decides. The s suffix on "a\0b" keeps the zero byte; without it the string
  // would end at "a", a valid identifier, and the row would fail.
  const Case cases[] = {
      {std::string(31, 'a'), false, true},
      {std::string(32, 'a'), true, true},
      {std::string(43, 'a'), true, true},
      {std::string(42, 'a'), true, true},
      {std::string(44, 'a'), true, true},
      {std::string(96, 'a'), true, true},
      {std::string(97, 'a'), false, true},
      {std::string(128, '~'), false, true},
      {std::string(129, 'a'), false, false},
      {"AZaz09_-" + std::string(35, 'x'), true, true},
      {std::string(42, 'a') + ".", false, true},
      {std::string(42, 'a') + "+", false, true},
      {std::string(42, 'a') + "/", false, true},
      {std::string(42, 'a') + "=", false, true},
      {printable, false, true},
      {"", false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a\x7f", false, false},
      {"\xc3\xa9", false, false},
      {std::string(42, 'a') + "\xff", false, false},
      {"a\0b"s, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validToken(c.s), c.token) << c.s;
    EXPECT_EQ(wire::validIdentifier(c.s), c.id) << c.s;
  }
}

TEST(ValuesTest, Envelope) {
  // 32 bytes, the shortest token the rule accepts.
  const std::string token(32, 't');
  struct Case {
    std::string line;
    // The control token is kept apart from the one inside the line, so that the last two rows can
    // make both equal and still expect a refusal.
    std::string token;
    bool want;
  };
  // The row that adds "x" carries 33 bytes, a well-formed token, and fails only because it differs
  // from the control token. A null "v" reads as 0 and so is not 1.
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
    // The line has to parse, or an expected false below could come from the parser and not from
    // the envelope check.
    ASSERT_TRUE(msg.has_value()) << c.line;
    EXPECT_EQ(validEnvelope(*msg, c.token), c.want) << c.line;
  }
}

TEST(ValuesTest, Hello) {
  const std::string token(32, 'k');
  // Each argument is raw JSON text, so strings bring their own quotes and a row can pass null or
  // 1.0 in any place.
  auto hello = [&](const std::string& v, const std::string& type, const std::string& tok,
                   const std::string& platform, const std::string& engine, const std::string& policy) {
    return R"({"v":)" + v + R"(,"type":)" + type + R"(,"token":)" + tok + R"(,"platform":)" + platform +
           R"(,"engine":)" + engine + R"(,"policy":)" + policy + "}";
  };
  // These values together make a valid hello. Each refused row built by the helper replaces just
  // one of them, so the replaced member is what causes the refusal.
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
  // Takes the event by value and adds the token that emit would add, so the expected texts also
  // show it landing in its place by name, just before "type".
  auto encode = [](json::Object event) {
    event.Set("token", json::Value::String("TOKEN"));
    auto text = json::Encode(event);
    // A failed encoding becomes its message in angle brackets, which matches no expected text and
    // shows the cause in the test output.
    return text ? *text : "<" + text.error().Message() + ">";
  };
  // The version comes from the constant, so raising it needs no change here.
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

  // The members are deliberately out of name order, both outside and inside the endpoint; the
  // expected text below has them sorted at both levels.
  auto signal = json::Parse(R"({"v":1,"type":"native-direct-signal","endpoints":[{"type":"host","port":1}]})");
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(encode(peerSignalEvent("p", 2, *signal)),
            R"({"generation":2,"peerId":"p","signal":{"endpoints":[{"port":1,"type":"host"}],)"
            R"("type":"native-direct-signal","v":1},"token":"TOKEN","type":"native-direct-signal-v1","v":1})");

  // Raw values are copied as they stand, so the endpoints keep type, address, port, while the
  // credentials and the outer members are sorted.
  EXPECT_EQ(encode(peerICEEvent("p", 3, json::Value::Raw(R"({"type":"srflx","address":"203.0.113.7","port":9})"),
                                credentialsObject("127.0.0.1", 3478, "user", "pass", 1700000000000),
                                json::Value::Raw(R"({"type":"host","address":"192.0.2.1","port":8})"))),
            R"({"advertisedLocalEndpoint":{"type":"host","address":"192.0.2.1","port":8},)"
            R"("credentials":{"address":"127.0.0.1","expiresAt":1700000000000,"password":"pass","port":3478,)"
            R"("username":"user"},"generation":3,"peerId":"p",)"
            R"("selectedRemoteEndpoint":{"type":"srflx","address":"203.0.113.7","port":9},)"
            R"("token":"TOKEN","type":"native-direct-loopback-ice-v1","v":1})");
}

// The signal object is built directly in name order; it must be byte for
// byte what the descriptor's own encoding, read back and written in name
// order, gives.
TEST(EventsTest, SignalObjectIsTheDescriptorInNameOrder) {
  // A fixed time is passed to each call, so expiry does not depend on the clock of the machine.
  constexpr int64_t kNow = 1'700'000'000'000;
  const wire::Endpoint host{.Type = "host", .Address = "192.0.2.1", .Port = 4000, .Transport = "udp",
                            .MappingProtocol = ""};
  const wire::Endpoint mapped{.Type = "port-map", .Address = "2001:470::9", .Port = 65535, .Transport = "udp",
                              .MappingProtocol = "upnp-igd"};
  // The names hold characters that JSON has to escape, and the generation and one port are at
  // their maximum, so that a difference between the two encodings would show.
  wire::Descriptor d{
      .Version = 1,
      .Type = "native-direct-signal",
      .State = "descriptor",
      .From = "a<b>&c",
      .To = R"(q"u\o/te)",
      .FromIncarnationID = "inc-a",
      .ToIncarnationID = "~!#$%^*()",
      .AttemptToken = std::string(128, 'z'),
      .Generation = 18446744073709551615u,
      .ExpiresAt = kNow + 120'000,
      .EventID = "ev-1",
      .Capability = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
      .Endpoints = {mapped, host},
  };
  // A retire is tried without endpoints, so the empty list is compared too.
  wire::Descriptor retire = d;
  retire.State = "retire";
  retire.Endpoints.clear();
  wire::Descriptor untyped = d;
  untyped.Type = "";
  for (const wire::Descriptor& c : {d, retire, untyped}) {
    SCOPED_TRACE(c.State + " " + c.Type);
    // One side builds the object directly; the other marshals the descriptor to text and parses it
    // again. Both are then written by the same encoder, so a difference comes from the objects and
    // not from the writing.
    auto direct = signalObject(kNow, c);
    ASSERT_TRUE(direct.has_value()) << direct.error().Message();
    auto encoded = wire::MarshalDescriptor(kNow, c);
    ASSERT_TRUE(encoded.has_value());
    auto readBack = json::Parse(*encoded);
    ASSERT_TRUE(readBack.has_value());
    EXPECT_EQ(json::Encode(*direct).value(), json::Encode(*readBack).value());
  }
  // Only a descriptor that may be sent becomes an object.
  d.ExpiresAt = kNow;
  // An expiry equal to the present moment already counts as expired; the descriptors above had
  // 120,000 milliseconds left.
  EXPECT_EQ(signalObject(kNow, d).error(), wire::ErrDescriptorExpired());
}

}  // namespace
}  // namespace orbelune::cmd
