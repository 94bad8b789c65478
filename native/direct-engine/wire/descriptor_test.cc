#include "wire/descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/capability.h"
#include "wire/strict_object.h"

namespace orbelune::wire {
namespace {

using platform::Error;

constexpr int64_t kNow = 1'700'000'000'000;
// 32 bytes 0x00..0x1f.
constexpr const char* kCap = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

Endpoint ep(std::string type, std::string address, uint16_t port = 5000, std::string mapping = "") {
  return Endpoint{std::move(type), std::move(address), port, "udp", std::move(mapping)};
}

Descriptor validDescriptor() {
  Descriptor d;
  d.Version = 1;
  d.Type = "native-direct-signal";
  d.State = "descriptor";
  d.From = "peer-a";
  d.To = "peer-b";
  d.FromIncarnationID = "inc-a";
  d.ToIncarnationID = "inc-b";
  d.AttemptToken = "attempt-1";
  d.Generation = 3;
  d.ExpiresAt = kNow + 60'000;
  d.EventID = "event-9";
  d.Capability = kCap;
  d.Endpoints = {ep("port-map", "203.0.113.9", 4000, "pcp"), ep("host", "10.0.0.5", 5000)};
  return d;
}

// The JSON members of validDescriptor(), in field order, as raw texts, so a
// case can replace, drop or add one member.
using Members = std::vector<std::pair<std::string, std::string>>;

Members validMembers() {
  return {
      {"v", "1"},
      {"type", R"("native-direct-signal")"},
      {"state", R"("descriptor")"},
      {"from", R"("peer-a")"},
      {"to", R"("peer-b")"},
      {"fromIncarnationId", R"("inc-a")"},
      {"toIncarnationId", R"("inc-b")"},
      {"attemptToken", R"("attempt-1")"},
      {"generation", "3"},
      {"expiresAt", std::to_string(kNow + 60'000)},
      {"eventId", R"("event-9")"},
      {"capability", std::string("\"") + kCap + "\""},
      {"endpoints",
       R"([{"type":"port-map","address":"203.0.113.9","port":4000,"transport":"udp","mappingProtocol":"pcp"},)"
       R"({"type":"host","address":"10.0.0.5","port":5000,"transport":"udp"}])"},
  };
}

std::string render(const Members& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + raw;
  }
  return out + "}";
}

// validMembers() with each listed member set to its raw text (appended when
// absent), or removed for nullopt.
using Change = std::pair<std::string, std::optional<std::string>>;
std::string edited(std::initializer_list<Change> changes) {
  Members m = validMembers();
  for (const auto& [key, raw] : changes) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key; });
    if (!raw) {
      if (it != m.end()) m.erase(it);
    } else if (it != m.end()) {
      it->second = *raw;
    } else {
      m.emplace_back(key, *raw);
    }
  }
  return render(m);
}

std::string with(const std::string& key, const std::string& raw) { return edited({{key, raw}}); }

std::string without(std::initializer_list<std::string> keys) {
  Members m = validMembers();
  for (const auto& k : keys) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == k; });
    if (it != m.end()) m.erase(it);
  }
  return render(m);
}

std::string endpointsWith(const std::string& element) {
  return with("endpoints", "[" + element + "]");
}

TEST(DescriptorValidate, RulesInOrder) {
  std::vector<Endpoint> seventeen;
  for (uint16_t p = 1; p <= 17; ++p) seventeen.push_back(ep("host", "10.0.0.1", p));
  const struct {
    const char* name;
    void (*mutate)(Descriptor&);
    bool requireType;
    const Error* want;  // nullptr: valid
  } cases[] = {
      {"valid", [](Descriptor&) {}, true, nullptr},
      {"version 2", [](Descriptor& d) { d.Version = 2; }, true, &ErrUnsupportedVersion()},
      {"version before everything", [](Descriptor& d) { d = Descriptor{}; d.Version = 0; }, true,
       &ErrUnsupportedVersion()},
      {"type checked", [](Descriptor& d) { d.Type = "native-direct-signal-v1"; }, true, &ErrUnexpectedSignalType()},
      {"type empty checked", [](Descriptor& d) { d.Type = ""; }, true, &ErrUnexpectedSignalType()},
      {"type not checked", [](Descriptor& d) { d.Type = "anything"; }, false, nullptr},
      {"type before state", [](Descriptor& d) { d.Type = "x"; d.State = "x"; }, true, &ErrUnexpectedSignalType()},
      {"state", [](Descriptor& d) { d.State = "Descriptor"; }, true, &ErrUnsupportedSignalState()},
      {"state before generation", [](Descriptor& d) { d.State = ""; d.Generation = 0; }, true,
       &ErrUnsupportedSignalState()},
      {"generation 0", [](Descriptor& d) { d.Generation = 0; }, true, &ErrGenerationNotPositive()},
      {"generation before expiry", [](Descriptor& d) { d.Generation = 0; d.ExpiresAt = 0; }, true,
       &ErrGenerationNotPositive()},
      {"expires now", [](Descriptor& d) { d.ExpiresAt = kNow; }, true, &ErrDescriptorExpired()},
      {"expires in 1 ms", [](Descriptor& d) { d.ExpiresAt = kNow + 1; }, true, nullptr},
      {"expires in 120 s", [](Descriptor& d) { d.ExpiresAt = kNow + 120'000; }, true, nullptr},
      {"expires in 120.001 s", [](Descriptor& d) { d.ExpiresAt = kNow + 120'001; }, true,
       &ErrDescriptorExpiryTooFar()},
      {"expires at the end of time", [](Descriptor& d) { d.ExpiresAt = INT64_MAX; }, true,
       &ErrDescriptorExpiryTooFar()},
      {"expiry before identity", [](Descriptor& d) { d.ExpiresAt = kNow; d.From = ""; }, true,
       &ErrDescriptorExpired()},
      {"from 128 bytes", [](Descriptor& d) { d.From = std::string(128, '~'); }, true, nullptr},
      {"from printable edges", [](Descriptor& d) { d.From = "!\"&<>\\~"; }, true, nullptr},
      {"from 129 bytes", [](Descriptor& d) { d.From = std::string(129, 'a'); }, true, &ErrInvalidIdentity()},
      {"from empty", [](Descriptor& d) { d.From = ""; }, true, &ErrInvalidIdentity()},
      {"from space", [](Descriptor& d) { d.From = " "; }, true, &ErrInvalidIdentity()},
      {"to tab", [](Descriptor& d) { d.To = "a\tb"; }, true, &ErrInvalidIdentity()},
      {"to DEL", [](Descriptor& d) { d.To = "a\x7f"; }, true, &ErrInvalidIdentity()},
      {"from incarnation non-ascii", [](Descriptor& d) { d.FromIncarnationID = "caf\xc3\xa9"; }, true,
       &ErrInvalidIdentity()},
      {"to incarnation", [](Descriptor& d) { d.ToIncarnationID = ""; }, true, &ErrInvalidIdentity()},
      {"attempt token", [](Descriptor& d) { d.AttemptToken = ""; }, true, &ErrInvalidIdentity()},
      {"event id", [](Descriptor& d) { d.EventID = std::string(1, '\0'); }, true, &ErrInvalidIdentity()},
      {"identity before capability", [](Descriptor& d) { d.EventID = ""; d.Capability = ""; }, true,
       &ErrInvalidIdentity()},
      {"capability length", [](Descriptor& d) { d.Capability += "="; }, true, &ErrCapabilityLength()},
      {"capability alphabet", [](Descriptor& d) { d.Capability[0] = '+'; }, true, &ErrInvalidCapability()},
      {"capability before endpoints", [](Descriptor& d) { d.Capability = ""; d.Endpoints.clear(); }, true,
       &ErrCapabilityLength()},
      {"retire without endpoints", [](Descriptor& d) { d.State = "retire"; d.Endpoints.clear(); }, true, nullptr},
      {"retire with endpoints", [](Descriptor& d) { d.State = "retire"; }, true, &ErrRetireCarriesEndpoints()},
      {"probe-selected two", [](Descriptor& d) { d.State = "probe-selected"; }, true, nullptr},
      {"probe-selected one", [](Descriptor& d) { d.State = "probe-selected"; d.Endpoints.pop_back(); }, true,
       &ErrProbeSelectedEndpoints()},
      {"probe-selected three",
       [](Descriptor& d) { d.State = "probe-selected"; d.Endpoints.push_back(ep("host", "10.0.0.6")); }, true,
       &ErrProbeSelectedEndpoints()},
      {"probe-selected duplicate",
       [](Descriptor& d) { d.State = "probe-selected"; d.Endpoints[1] = ep("host", "203.0.113.9", 4000); }, true,
       &ErrDuplicateEndpoint()},
      {"descriptor without endpoints", [](Descriptor& d) { d.Endpoints.clear(); }, true, &ErrEndpointCount()},
      {"descriptor invalid endpoint", [](Descriptor& d) { d.Endpoints[1].Port = 0; }, true,
       &ErrEndpointPortZero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor d = validDescriptor();
    c.mutate(d);
    const auto st = d.validate(kNow, c.requireType);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *c.want) << st.error().Message();
    }
  }
  Descriptor many = validDescriptor();
  many.Endpoints = seventeen;
  ASSERT_FALSE(many.validate(kNow, true).has_value());
  EXPECT_EQ(many.validate(kNow, true).error(), ErrEndpointCount());
}

TEST(DescriptorValidate, MessagesAreTheSystemTexts) {
  const std::pair<const Error*, const char*> texts[] = {
      {&ErrUnsupportedVersion(), "native-direct: unsupported protocol version"},
      {&ErrUnexpectedSignalType(), "native-direct: unexpected signal type"},
      {&ErrUnsupportedSignalState(), "native-direct: unsupported signal state"},
      {&ErrGenerationNotPositive(), "native-direct: generation must be positive"},
      {&ErrDescriptorExpired(), "native-direct: descriptor expired"},
      {&ErrDescriptorExpiryTooFar(), "native-direct: descriptor expiry exceeds 120 seconds"},
      {&ErrInvalidIdentity(), "native-direct: signal identity field is invalid"},
      {&ErrRetireCarriesEndpoints(), "native-direct: retire signal must not carry endpoints"},
      {&ErrProbeSelectedEndpoints(), "native-direct: probe-selected signal needs local and remote endpoints"},
      {&ErrDescriptorSize(), "native-direct: descriptor exceeds 16 KiB"},
      {&ErrRetireMustOmitEndpoints(), "native-direct: retire signal must omit endpoints"},
      {&ErrUnknownField(), "native-direct: unknown field"},
      {&ErrObjectRequired(), "native-direct: object required"},
      {&ErrObjectNotClosed(), "native-direct: object is not closed"},
      {&ErrTrailingJSON(), "native-direct: trailing JSON"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err->Message(), text);
}

TEST(MarshalDescriptor, CompactJSONInFieldOrder) {
  const auto got = MarshalDescriptor(kNow, validDescriptor());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, render(validMembers()));

  Descriptor retire = validDescriptor();
  retire.State = "retire";
  retire.Endpoints.clear();
  retire.From = "<a&b>";
  retire.Type = "";  // the sending side does not check the type
  const auto r = MarshalDescriptor(kNow, retire);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, std::string(R"({"v":1,"type":"","state":"retire","from":"\u003ca\u0026b\u003e","to":"peer-b",)") +
                    R"("fromIncarnationId":"inc-a","toIncarnationId":"inc-b","attemptToken":"attempt-1",)" +
                    R"("generation":3,"expiresAt":)" + std::to_string(kNow + 60'000) +
                    R"(,"eventId":"event-9","capability":")" + kCap + R"("})");

  Descriptor quoted = validDescriptor();
  quoted.To = "a\"b\\c";
  const auto q = MarshalDescriptor(kNow, quoted);
  ASSERT_TRUE(q.has_value());
  EXPECT_NE(q->find(R"("to":"a\"b\\c")"), std::string::npos) << *q;
}

TEST(MarshalDescriptor, ValidatesWithoutTypeAndBounds) {
  Descriptor expired = validDescriptor();
  expired.ExpiresAt = kNow;
  ASSERT_FALSE(MarshalDescriptor(kNow, expired).has_value());
  EXPECT_EQ(MarshalDescriptor(kNow, expired).error(), ErrDescriptorExpired());

  // Without a type, the received form fails but the sending side encodes it.
  Descriptor untyped = validDescriptor();
  untyped.Type = "native-direct-signal-v1";
  ASSERT_TRUE(MarshalDescriptor(kNow, untyped).has_value());

  // Only an unchecked type can make a valid descriptor this large: size it to
  // land exactly on the bound, then one byte over.
  Descriptor big = validDescriptor();
  const size_t base = MarshalDescriptor(kNow, big)->size();
  big.Type += std::string(kMaxDescriptorBytes - base, 'x');
  const auto atBound = MarshalDescriptor(kNow, big);
  ASSERT_TRUE(atBound.has_value());
  EXPECT_EQ(atBound->size(), kMaxDescriptorBytes);
  big.Type += "x";
  ASSERT_FALSE(MarshalDescriptor(kNow, big).has_value());
  EXPECT_EQ(MarshalDescriptor(kNow, big).error(), ErrDescriptorSize());
  // An escaped character counts with its escaped length.
  big.Type.resize(big.Type.size() - 6);
  big.Type += "<";
  EXPECT_EQ(MarshalDescriptor(kNow, big).error(), ErrDescriptorSize());
}

TEST(DecodeSignal, RoundTrip) {
  Descriptor retire = validDescriptor();
  retire.State = "retire";
  retire.Endpoints.clear();
  Descriptor selected = validDescriptor();
  selected.State = "probe-selected";
  selected.From = "<&>\"\\~";
  selected.Endpoints = {ep("global-v6", "2001:470::1", 1), ep("srflx", "198.51.100.7", 65535)};
  for (const Descriptor& d : {validDescriptor(), retire, selected}) {
    const auto text = MarshalDescriptor(kNow, d);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    const auto got = DecodeSignal(*text, kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, d);
  }
}

// One decoding case: the input and the exact message wanted, or "" for
// success. `is` names a fixed error the result must carry in its chain.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string want;
  const Error* is = nullptr;
};

void runDecodeCases(const std::vector<DecodeCase>& cases, bool requireType) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeDescriptor(c.input, kNow, requireType);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    if (c.is) {
      EXPECT_TRUE(platform::Is(got.error(), *c.is)) << got.error().Message();
    }
  }
}

TEST(DecodeSignal, ObjectReader) {
  const std::string valid = render(validMembers());
  runDecodeCases(
      {
          {"valid", valid, ""},
          {"trailing white space", valid + "  \n\t\r", ""},
          {"leading white space", " \n" + valid, ""},
          {"empty", "", "native-direct: descriptor exceeds 16 KiB", &ErrDescriptorSize()},
          {"array", "[]", "native-direct: object required", &ErrObjectRequired()},
          {"string", R"("x")", "native-direct: object required"},
          {"null", "null", "native-direct: object required"},
          {"number", "1", "native-direct: object required"},
          {"unknown before missing", R"({"foo":1})", "native-direct: unknown field: foo", &ErrUnknownField()},
          {"unknown after everything", with("foo", "1"), "native-direct: unknown field: foo", &ErrUnknownField()},
          {"unknown empty key", with("", "1"), "native-direct: unknown field: ", &ErrUnknownField()},
          {"key case matters", with("V", "1"), "native-direct: unknown field: V", &ErrUnknownField()},
          {"duplicate v", R"({"v":1,"v":1})", "native-direct: duplicate field v"},
          {"duplicate via escape", R"({"v":1,"\u0076":2})", "native-direct: duplicate field v"},
          {"escaped key is that key", R"({"\u0076":1)" + valid.substr(6), ""},
          {"unknown before duplicate", R"({"v":1,"v":2,"foo":3})", "native-direct: duplicate field v"},
          {"duplicate before unknown", R"({"foo":1,"v":1,"v":2})", "native-direct: unknown field: foo"},
          {"unknown before malformed value", R"({"foo":tru})", "native-direct: unknown field: foo"},
          {"not closed at end", R"({"v":1)", "native-direct: object is not closed", &ErrObjectNotClosed()},
          {"not closed by bracket", R"({"v":1])", "native-direct: object is not closed"},
          {"only brace", "{", "native-direct: object is not closed"},
          {"second value", valid + valid, "native-direct: trailing JSON", &ErrTrailingJSON()},
          {"garbage after", valid + " x", "native-direct: trailing JSON"},
          {"closing bracket after", valid + "]", "native-direct: trailing JSON"},
          {"missing everything", "{}", "native-direct: missing field v"},
      },
      true);

  // Messages that carry the tokenizer's own text: check the prefix and that
  // the cause is kept.
  const struct {
    const char* name;
    std::string input;
    std::string prefix;
  } malformed[] = {
      {"garbage", "x", "native-direct: malformed object: "},
      {"bad literal", "nul", "native-direct: malformed object: "},
      {"comma before brace", R"({"v":1,})", "native-direct: malformed key: "},
      {"missing comma", R"({"v":1 "to":"a"})", "native-direct: malformed key: "},
      {"number key", R"({1:2})", "native-direct: malformed key: "},
      {"bad value", R"({"v":tru})", "native-direct: malformed field v: "},
      {"missing colon", R"({"v" 1})", "native-direct: malformed field v: "},
      {"unterminated string", R"({"from":"abc)", "native-direct: malformed field from: "},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeSignal(c.input, kNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().substr(0, c.prefix.size()), c.prefix) << got.error().Message();
    EXPECT_GT(got.error().Message().size(), c.prefix.size());
    EXPECT_NE(got.error().Cause(), nullptr);
  }
}

TEST(DecodeSignal, FieldsInOrder) {
  runDecodeCases(
      {
          {"missing type", without({"type"}), "native-direct: missing field type"},
          {"wrong type", with("type", R"("native-direct-signal-v1")"), "native-direct: unexpected signal type",
           &ErrUnexpectedSignalType()},
          {"v before type", without({"v", "type"}), "native-direct: missing field v"},
          {"type before state", without({"type", "state"}), "native-direct: missing field type"},
          {"state before identities", without({"state", "from"}), "native-direct: missing field state"},
          {"from before to", without({"to", "from"}), "native-direct: missing field from"},
          {"identities in order", without({"eventId", "attemptToken"}), "native-direct: missing field attemptToken"},
          {"event id before capability", without({"capability", "eventId"}), "native-direct: missing field eventId"},
          {"capability before generation", without({"generation", "capability"}),
           "native-direct: missing field capability"},
          {"generation before expiry", without({"expiresAt", "generation"}),
           "native-direct: missing field generation"},
          {"expiry before endpoints", without({"endpoints", "expiresAt"}), "native-direct: missing field expiresAt"},
          {"missing endpoints", without({"endpoints"}), "native-direct: missing field endpoints"},
          {"empty endpoints", with("endpoints", "[]"), "native-direct: endpoint count is bounded",
           &ErrEndpointCount()},
          {"null endpoints", with("endpoints", "null"), "native-direct: endpoint count is bounded"},
          {"decoding before validation", edited({{"v", "2"}, {"endpoints", "5"}}),
           "native-direct: invalid field endpoints: json: array required"},
      },
      true);
}

TEST(DecodeSignal, TypedValues) {
  runDecodeCases(
      {
          {"generation 0", with("generation", "0"), "native-direct: generation must be positive"},
          {"generation null", with("generation", "null"), "native-direct: generation must be positive"},
          {"generation max", with("generation", "18446744073709551615"), ""},
          {"generation over max", with("generation", "18446744073709551616"),
           "native-direct: invalid field generation: json: integer out of range"},
          {"generation 1.5", with("generation", "1.5"),
           "native-direct: invalid field generation: json: value is not an integer literal"},
          {"generation 1.0", with("generation", "1.0"),
           "native-direct: invalid field generation: json: value is not an integer literal"},
          {"generation 1e0", with("generation", "1e0"),
           "native-direct: invalid field generation: json: value is not an integer literal"},
          {"generation string", with("generation", R"("3")"),
           "native-direct: invalid field generation: json: value is not an integer literal"},
          {"v 2", with("v", "2"), "native-direct: unsupported protocol version"},
          {"v null", with("v", "null"), "native-direct: unsupported protocol version"},
          {"v true", with("v", "true"), "native-direct: invalid field v: json: value is not an integer literal"},
          {"v -0", with("v", "-0"), "native-direct: unsupported protocol version"},
          {"expiresAt now", with("expiresAt", std::to_string(kNow)), "native-direct: descriptor expired"},
          {"expiresAt 120 s", with("expiresAt", std::to_string(kNow + 120'000)), ""},
          {"expiresAt 120.001 s", with("expiresAt", std::to_string(kNow + 120'001)),
           "native-direct: descriptor expiry exceeds 120 seconds"},
          {"expiresAt below int64", with("expiresAt", "-9223372036854775809"),
           "native-direct: invalid field expiresAt: json: integer out of range"},
          {"from number", with("from", "7"), "native-direct: invalid field from: json: value is not a string"},
          {"from null", with("from", "null"), "native-direct: signal identity field is invalid"},
          {"from 128", with("from", "\"" + std::string(128, 'a') + "\""), ""},
          {"from 129", with("from", "\"" + std::string(129, 'a') + "\""),
           "native-direct: signal identity field is invalid"},
          {"from space", with("from", R"(" ")"), "native-direct: signal identity field is invalid"},
          {"from escaped non-ascii", with("from", R"("caf\u00e9")"), "native-direct: signal identity field is invalid"},
          {"from escaped slash", with("from", R"("a\/b")"), ""},
          {"state object", with("state", "{}"), "native-direct: invalid field state: json: value is not a string"},
          {"capability 44 padded", with("capability", std::string("\"") + kCap + "=\""),
           "native-direct: capability encoding has wrong length"},
          {"capability plus", with("capability", "\"+" + std::string(kCap).substr(1) + "\""),
           "native-direct: invalid capability"},
          {"capability unused bits", with("capability", "\"" + std::string(kCap).substr(0, 42) + "9\""),
           "native-direct: invalid capability"},
      },
      true);
}

TEST(DecodeSignal, NegativeUnsignedIsInvalidField) {
  // Which of its errors the integer decoder gives for a sign is its own
  // business; the field and the cause are ours.
  const auto got = DecodeSignal(with("generation", "-1"), kNow);
  ASSERT_FALSE(got.has_value());
  const std::string prefix = "native-direct: invalid field generation: json: ";
  EXPECT_EQ(got.error().Message().substr(0, prefix.size()), prefix) << got.error().Message();
  ASSERT_NE(got.error().Cause(), nullptr);
}

TEST(DecodeSignal, Endpoints) {
  const std::string host = R"({"type":"host","address":"10.0.0.5","port":5000,"transport":"udp"})";
  runDecodeCases(
      {
          {"extra key",
           endpointsWith(R"({"type":"host","address":"10.0.0.5","port":5000,"transport":"udp","x":1})"),
           "native-direct: invalid field endpoints: native-direct: unknown field: x", &ErrUnknownField()},
          {"null element", endpointsWith("null"),
           "native-direct: invalid field endpoints: native-direct: object required", &ErrObjectRequired()},
          {"first element error wins", endpointsWith(R"({"type":"host"},{"x":1})"),
           "native-direct: invalid field endpoints: native-direct: missing field address"},
          {"endpoint validation",
           endpointsWith(R"({"type":"srflx","address":"10.0.0.5","port":5000,"transport":"udp"})"),
           "native-direct: invalid field endpoints: native-direct: srflx candidate must be a public IPv4 address",
           &ErrSrflxNotPublic()},
          {"port 65536", endpointsWith(R"({"type":"host","address":"10.0.0.5","port":65536,"transport":"udp"})"),
           "native-direct: invalid field endpoints: native-direct: invalid field port: json: integer out of range"},
          {"port null", endpointsWith(R"({"type":"host","address":"10.0.0.5","port":null,"transport":"udp"})"),
           "native-direct: invalid field endpoints: native-direct: endpoint port is zero"},
          {"endpoint duplicate member",
           endpointsWith(R"({"type":"host","type":"host","address":"10.0.0.5","port":1,"transport":"udp"})"),
           "native-direct: invalid field endpoints: native-direct: duplicate field type"},
          {"endpoint keys in order", endpointsWith(R"({"transport":1})"),
           "native-direct: invalid field endpoints: native-direct: missing field type"},
          {"port before transport", endpointsWith(R"({"type":"host","address":"10.0.0.5","transport":"udp"})"),
           "native-direct: invalid field endpoints: native-direct: missing field port"},
          {"mapping protocol null",
           endpointsWith(R"({"type":"host","address":"10.0.0.5","port":1,"transport":"udp",)"
                         R"("mappingProtocol":null})"),
           ""},
          {"mapping protocol case",
           endpointsWith(R"({"type":"port-map","address":"203.0.113.1","port":1,"transport":"udp",)"
                         R"("mappingProtocol":"PCP"})"),
           "native-direct: invalid field endpoints: native-direct: unsupported mapping protocol"},
          {"duplicate endpoint", endpointsWith(host + "," + host), "native-direct: duplicate endpoint"},
          {"endpoints object", with("endpoints", host),
           "native-direct: invalid field endpoints: json: array required"},
          {"probe-selected two", with("state", R"("probe-selected")"), ""},
          {"retire with empty list", with("state", R"("retire")"), "native-direct: retire signal must omit endpoints",
           &ErrRetireMustOmitEndpoints()},
          {"retire with null", edited({{"state", R"("retire")"}, {"endpoints", "null"}}),
           "native-direct: retire signal must omit endpoints"},
          {"retire with garbage", edited({{"state", R"("retire")"}, {"endpoints", "5"}}),
           "native-direct: retire signal must omit endpoints"},
          {"retire without endpoints", edited({{"state", R"("retire")"}, {"endpoints", std::nullopt}}), ""},
          {"retire rule after other fields",
           edited({{"state", R"("retire")"}, {"from", std::nullopt}}), "native-direct: missing field from"},
          {"retire state is exact", edited({{"state", R"("Retire")"}, {"endpoints", std::nullopt}}),
           "native-direct: missing field endpoints"},
      },
      true);

  std::string one = validMembers()[12].second;
  one = one.substr(0, one.find("},{") + 1) + "]";
  std::string three = validMembers()[12].second;
  three.insert(three.size() - 1, R"(,{"type":"host","address":"10.0.0.6","port":5000,"transport":"udp"})");
  runDecodeCases(
      {
          {"probe-selected one", edited({{"state", R"("probe-selected")"}, {"endpoints", one}}),
           "native-direct: probe-selected signal needs local and remote endpoints", &ErrProbeSelectedEndpoints()},
          {"probe-selected three", edited({{"state", R"("probe-selected")"}, {"endpoints", three}}),
           "native-direct: probe-selected signal needs local and remote endpoints"},
          {"descriptor three", with("endpoints", three), ""},
      },
      true);
}

TEST(DecodeDescriptor, TypeOptionalOnSendingSide) {
  runDecodeCases(
      {
          {"type absent", without({"type"}), ""},
          {"type other", with("type", R"("anything")"), ""},
          {"type mistyped", with("type", "5"), "native-direct: invalid field type: json: value is not a string"},
          {"type null", with("type", "null"), ""},
      },
      false);
  const auto d = decodeDescriptor(without({"type"}), kNow, false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Type, "");
}

TEST(DecodeSignal, SizeBound) {
  const std::string valid = render(validMembers());
  const std::string atBound = valid + std::string(kMaxDescriptorBytes - valid.size(), ' ');
  ASSERT_EQ(atBound.size(), kMaxDescriptorBytes);
  EXPECT_TRUE(DecodeSignal(atBound, kNow).has_value());
  const auto over = DecodeSignal(atBound + " ", kNow);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ErrDescriptorSize());
  // Refused before parsing: garbage of that size gets the same error.
  EXPECT_EQ(DecodeSignal(std::string(kMaxDescriptorBytes + 1, '['), kNow).error(), ErrDescriptorSize());
}

TEST(EndpointJSON, MarshalAndStrictUnmarshal) {
  EXPECT_EQ(ep("host", "10.0.0.5", 5000).MarshalJSON(),
            R"({"type":"host","address":"10.0.0.5","port":5000,"transport":"udp"})");
  EXPECT_EQ(ep("port-map", "203.0.113.9", 4000, "upnp-igd").MarshalJSON(),
            R"({"type":"port-map","address":"203.0.113.9","port":4000,"transport":"udp",)"
            R"("mappingProtocol":"upnp-igd"})");

  const Endpoint before = ep("srflx", "198.51.100.7", 9);
  for (const char* bad : {
           R"({"type":"host","address":"10.0.0.5","port":0,"transport":"udp"})",
           R"({"type":"host","address":"10.0.0.5","port":1,"transport":"udp","x":1})",
           R"({"type":"host","address":"10.0.0.5","port":1,"transport":"udp"} 1)",
           R"({"type":"host","address":"10.0.0.5","port":1})",
           "null",
       }) {
    SCOPED_TRACE(bad);
    Endpoint target = before;
    EXPECT_FALSE(target.UnmarshalJSON(bad).has_value());
    EXPECT_EQ(target, before);  // untouched on failure
  }
  Endpoint target = before;
  ASSERT_TRUE(target.UnmarshalJSON(R"({"transport":"udp","port":4000,"address":"203.0.113.9",)"
                                   R"("mappingProtocol":"pcp","type":"port-map"})")
                  .has_value());
  EXPECT_EQ(target, ep("port-map", "203.0.113.9", 4000, "pcp"));
}

}  // namespace
}  // namespace orbelune::wire
