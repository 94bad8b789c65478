/*
 * Pins the JSON reader and writer to exact results: which texts are accepted, which error a
 * refused text gives, and the precise bytes that come out. The reader tests run tables of literal
 * inputs through the object, array and scalar functions and compare raw slices, decoded values or
 * errors. The writer tests build a tree of values, encode it and compare the whole output. The two
 * directions meet where an encoded string is decoded again and where a parsed tree is re-encoded.
 * The tests share no mutable state, so they can run in any order.
 */
#include "platform/json_reader.h"
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace orbelune::platform::json {
namespace {

using namespace std::string_literals;

// Builds the expected member list in the order given, which matters because vectors compare
// element by element. Names come in as C strings and so end at the first NUL; values are
// std::string and may hold any byte.
std::vector<Member> M(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::vector<Member> out;
  for (const auto& [name, raw] : members) out.push_back(Member{name, raw});
  return out;
}

// Success is judged on the full list of members: a wrong order, a value trimmed too far or a name
// left escaped each makes the comparison fail.
TEST(ReadObjectTest, KeepsRawValuesAndDecodedNames) {
  struct Case {
    std::string text;
    std::vector<Member> want;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t{ }\r\n", {}},
      {R"({"v":1,"type":"x"})", M({{"v", "1"}, {"type", R"("x")"}})},
      // White space around values is not part of them; inside them it is.
      {R"( { "a" : [1, 2] , "b":{"c" : null} } )", M({{"a", "[1, 2]"}, {"b", R"({"c" : null})"}})},
      // Escaped names are compared and returned decoded.
      {R"({"\u0076":1,"\"":2})", M({{"v", "1"}, {"\"", "2"}})},
      // Values are not interpreted: exponents, fractions, escapes, nesting.
      {R"({"n":1e5,"m":-0.5,"s":"a\"b\u003c","t":true,"f":false,"z":null})",
       M({{"n", "1e5"}, {"m", "-0.5"}, {"s", R"("a\"b\u003c")"}, {"t", "true"}, {"f", "false"}, {"z", "null"}})},
      {R"({"deep":[[[{"x":[{}]}]]],"e":[]})", M({{"deep", R"([[[{"x":[{}]}]]])"}, {"e", "[]"}})},
      // A nested object may repeat a name of the outer one or itself: only
      // the top level is judged.
      {R"({"a":{"a":1,"a":2}})", M({{"a", R"({"a":1,"a":2})"}})},
      {"{\"a\":1}\r", M({{"a", "1"}})},
  };
  for (const Case& c : cases) {
    auto got = ReadObject(c.text);
    // A failed ASSERT returns from the test, so the dereference below never runs on an error; the
    // remaining rows are then skipped too. A failed EXPECT lets the loop go on.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ReadObjectTest, RefusesWithDistinctFaults) {
  struct Case {
    // A std::string, not a C string, so that rows written with the s suffix can carry a NUL byte.
    // As a plain literal, the row with "{}" and a NUL would shrink to "{}", which is valid input.
    std::string text;
    ObjectFault fault;
    std::string key;
  };
  // The rows mark where one fault ends and the next begins. "]" cannot start a value, so the
  // tokenizer fails at once, while "[" is a good first token of the wrong kind. A missing colon,
  // as in {"a"}, counts against the value of "a" because its name was already read. After a
  // complete value, a stray token such as a second name without a comma is a malformed key, but
  // the end of input or "]" is kNotClosed.
  const Case cases[] = {
      {"", ObjectFault::kMalformedStart, ""},
      {"   ", ObjectFault::kMalformedStart, ""},
      {"tru", ObjectFault::kMalformedStart, ""},
      {"]", ObjectFault::kMalformedStart, ""},
      {"\"abc", ObjectFault::kMalformedStart, ""},
      {"[1]", ObjectFault::kNotObject, ""},
      {"[", ObjectFault::kNotObject, ""},
      {"\"x\"", ObjectFault::kNotObject, ""},
      {"12", ObjectFault::kNotObject, ""},
      {"null", ObjectFault::kNotObject, ""},
      {R"({"":1})", ObjectFault::kEmptyKey, ""},
      {R"({"v":1,"v":2})", ObjectFault::kDuplicateKey, "v"},
      {R"({"v":1,"\u0076":2})", ObjectFault::kDuplicateKey, "v"},
      {R"({1:2})", ObjectFault::kMalformedKey, ""},
      {R"({"a":1,})", ObjectFault::kMalformedKey, ""},
      {R"({"a":1,])", ObjectFault::kMalformedKey, ""},
      {R"({"a":1 "b":2})", ObjectFault::kMalformedKey, ""},
      {R"({,})", ObjectFault::kMalformedKey, ""},
      {R"({"a\q":1})", ObjectFault::kMalformedKey, ""},
      {"{\"a\":1\0}"s, ObjectFault::kMalformedKey, ""},
      {R"({"a":})", ObjectFault::kMalformedValue, "a"},
      {R"({"a"})", ObjectFault::kMalformedValue, "a"},
      {R"({"a":[1,})", ObjectFault::kMalformedValue, "a"},
      {R"({"a":"x)", ObjectFault::kMalformedValue, "a"},
      {"{\"a\":\"\x01\"}", ObjectFault::kMalformedValue, "a"},
      {R"({"a":1.})", ObjectFault::kMalformedValue, "a"},
      {"{", ObjectFault::kNotClosed, ""},
      {"{ ", ObjectFault::kNotClosed, ""},
      {R"({"a":1)", ObjectFault::kNotClosed, ""},
      {R"({"a":1 ])", ObjectFault::kNotClosed, ""},
      {R"({])", ObjectFault::kNotClosed, ""},
      {"{}{}", ObjectFault::kTrailing, ""},
      {"{} x", ObjectFault::kTrailing, ""},
      {"{}\0"s, ObjectFault::kTrailing, ""},
      {"{}\f", ObjectFault::kTrailing, ""},
  };
  for (const Case& c : cases) {
    auto got = ReadObject(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().fault, c.fault) << c.text;
    EXPECT_EQ(got.error().key, c.key) << c.text;
    // A cause must be present for the three tokenizer faults and absent for the others, so it is
    // checked in both directions.
    const bool wantCause = c.fault == ObjectFault::kMalformedStart || c.fault == ObjectFault::kMalformedKey ||
                           c.fault == ObjectFault::kMalformedValue;
    EXPECT_EQ(got.error().cause.has_value(), wantCause) << c.text;
    if (got.error().cause) {
      // With a start position of 0, rfind can match only at index 0, so this is a prefix test. The
      // rest of the message is left open.
      EXPECT_EQ(got.error().cause->Message().rfind("json: ", 0), 0u);
    }
  }
}

// Uses the overload with a key set, where an empty name is reported as unknown instead of
// kEmptyKey.
TEST(ReadObjectTest, AllowedKeysAreTestedBeforeDuplicates) {
  static constexpr std::string_view kAllowed[] = {"v", "type"};
  struct Case {
    std::string text;
    // Empty means that the text must be accepted; key is then not looked at.
    std::optional<ObjectFault> fault;
    std::string key;
  };
  const Case cases[] = {
      {R"({"v":1,"type":"t"})", std::nullopt, ""},
      {R"({"\u0076":1})", std::nullopt, ""},
      {R"({"foo":1})", ObjectFault::kUnknownKey, "foo"},
      {R"({"foo":1,"foo":1})", ObjectFault::kUnknownKey, "foo"},
      {R"({"":1})", ObjectFault::kUnknownKey, ""},
      {R"({"V":1})", ObjectFault::kUnknownKey, "V"},
      {R"({"v":1,"v":1})", ObjectFault::kDuplicateKey, "v"},
      // The whole object is read before any value is judged.
      {R"({"v":1,"x":)", ObjectFault::kUnknownKey, "x"},
  };
  for (const Case& c : cases) {
    auto got = ReadObject(c.text, kAllowed);
    if (!c.fault) {
      EXPECT_TRUE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().fault, *c.fault) << c.text;
    EXPECT_EQ(got.error().key, c.key) << c.text;
  }
}

TEST(ReadArrayTest, CutsElements) {
  // White space around an element is dropped but kept inside it, so "[ ]" comes back with its
  // space.
  auto got = ReadArray(R"([1, "a" ,{"b":[2]}, [ ] ,null])");
  ASSERT_TRUE(got.has_value());
  // The extra parentheses keep the macro from splitting its arguments at the commas of the braced
  // list.
  EXPECT_EQ(*got, (std::vector<std::string>{"1", R"("a")", R"({"b":[2]})", "[ ]", "null"}));
  got = ReadArray("[]");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(ReadArrayTest, Refuses) {
  struct Case {
    std::string text;
    const Error* want;  // nullptr: the tokenizer's error
  };
  // What follows a finished array is trailing data, so "[1]]" differs from "[1,]", where the array
  // itself is still open and the tokenizer fails.
  const Case cases[] = {
      {"{}", &ErrArrayRequired()}, {R"("x")", &ErrArrayRequired()}, {"null", &ErrArrayRequired()},
      {"1", &ErrArrayRequired()},  {"[1]x", &ErrTrailingData()},    {"[1]]", &ErrTrailingData()},
      {"[1,]", nullptr},           {"[", nullptr},                  {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ReadArray(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(got.error(), *c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().Message().rfind("json: ", 0), 0u) << c.text;
    }
  }
}

// On every complete JSON value the cut without a tokenizer gives what the
// tokenizer gives; commas and brackets inside strings and nested values are
// not the array's own.
TEST(SplitArrayTest, AgreesWithReadArrayOnCompleteValues) {
  // The strings hold commas, closing brackets, an escaped quote and an escaped backslash right
  // before the closing quote; a cut that lost track of any of these would split in the wrong
  // place.
  const std::string values[] = {
      "[]",
      "[ ]",
      R"([1, "a" ,{"b":[2]}, [ ] ,null])",
      R"(["a,b","c]d","e\"f,","\\",{"g":"}"}])",
      R"([[1,[2,3]],{"h":{"i":[4,{"j":","}]}}])",
      " [ 1 ] ",
      "{}",
      R"("[1,2]")",
      "null",
      "7",
  };
  for (const std::string& v : values) {
    auto want = ReadArray(v);
    auto got = SplitArray(v);
    // Both functions must agree on success or failure before their results are compared; for the
    // values that are not arrays, SplitArray must also name ErrArrayRequired itself.
    ASSERT_EQ(got.has_value(), want.has_value()) << v;
    if (want) {
      EXPECT_EQ(*got, *want) << v;
    } else {
      EXPECT_EQ(got.error(), ErrArrayRequired()) << v;
    }
  }
  // Text that is not a complete value still yields no empty element.
  for (const char* broken : {"[1,]", "[,1]", "[1,,2]", "[,]"}) {
    auto got = SplitArray(broken);
    ASSERT_FALSE(got.has_value()) << broken;
    EXPECT_EQ(got.error(), ErrEmptyElement()) << broken;
  }
}

TEST(DecodeTest, Strings) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // A surrogate pair joins into one code point: d83d gives 3d and de00 gives 200, so 10000 + 3d *
  // 400 + 200 = 1f600 in hex, which is F0 9F 98 80 in UTF-8. A lone half is refused. White space
  // before the string is refused as well, since raw member text never carries any.
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("\u003c\u0076\n\"\\\/")", "<v\n\"\\/"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", "\0"s},
      {"null", std::nullopt},
      {"1", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {R"("a)", std::nullopt},
      {R"("a"x)", std::nullopt},
      {R"( "a")", std::nullopt},
      {R"("\ud83d")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = DecodeString(c.raw);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.raw;
    // The check above does not stop the test, so both sides must hold a value before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.raw;
    }
  }
  EXPECT_EQ(DecodeString("null").error(), ErrNotString());
  EXPECT_EQ(DecodeString("{}").error(), ErrNotString());
  EXPECT_TRUE(IsNull("null"));
  EXPECT_FALSE(IsNull("\"null\""));
  EXPECT_FALSE(IsNull(""));
}

TEST(DecodeTest, Integers) {
  struct Case {
    std::string raw;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    // Looked at only when the matching optional is empty, so each row that expects a failure must
    // supply a non-null pointer here.
    const Error* i64Err;
    const Error* u64Err;
  };
  const Error* notInt = &ErrNotInteger();
  const Error* range = &ErrIntegerRange();
  // A well-formed negative literal is out of range for the unsigned decoder, not a non-integer,
  // and that includes "-0". The limits are tested on both sides: 9223372036854775807 fits int64_t,
  // one more fits only uint64_t, and 18446744073709551616 fits neither.
  const Case cases[] = {
      {"1", 1, 1, nullptr, nullptr},
      {"0", 0, 0, nullptr, nullptr},
      {"-7", -7, std::nullopt, nullptr, range},
      {"-0", 0, std::nullopt, nullptr, range},
      {"-1", -1, std::nullopt, nullptr, range},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807u, nullptr, nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt, nullptr, range},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, range, nullptr},
      {"-9223372036854775809", std::nullopt, std::nullopt, range, range},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max(), range, nullptr},
      {"18446744073709551616", std::nullopt, std::nullopt, range, range},
      {"1.0", std::nullopt, std::nullopt, notInt, notInt},
      {"1e0", std::nullopt, std::nullopt, notInt, notInt},
      {"1E2", std::nullopt, std::nullopt, notInt, notInt},
      {"\"1\"", std::nullopt, std::nullopt, notInt, notInt},
      {"01", std::nullopt, std::nullopt, notInt, notInt},
      {"+1", std::nullopt, std::nullopt, notInt, notInt},
      {" 1", std::nullopt, std::nullopt, notInt, notInt},
      {"1 ", std::nullopt, std::nullopt, notInt, notInt},
      {"-", std::nullopt, std::nullopt, notInt, notInt},
      {"--1", std::nullopt, std::nullopt, notInt, notInt},
      {"", std::nullopt, std::nullopt, notInt, notInt},
      {"null", std::nullopt, std::nullopt, notInt, notInt},
      {"true", std::nullopt, std::nullopt, notInt, notInt},
      {"[1]", std::nullopt, std::nullopt, notInt, notInt},
  };
  for (const Case& c : cases) {
    auto i = DecodeInt64(c.raw);
    auto u = DecodeUint64(c.raw);
    // Tests whether a value is expected, not whether it is nonzero: the row for "0" holds an
    // engaged optional and takes this branch.
    if (c.i64) {
      ASSERT_TRUE(i.has_value()) << c.raw;
      EXPECT_EQ(*i, *c.i64) << c.raw;
    } else {
      ASSERT_FALSE(i.has_value()) << c.raw;
      EXPECT_EQ(i.error(), *c.i64Err) << c.raw;
    }
    if (c.u64) {
      ASSERT_TRUE(u.has_value()) << c.raw;
      EXPECT_EQ(*u, *c.u64) << c.raw;
    } else {
      ASSERT_FALSE(u.has_value()) << c.raw;
      EXPECT_EQ(u.error(), *c.u64Err) << c.raw;
    }
  }
}

TEST(EncodeTest, CanonicalText) {
  Object inner;
  inner.Set("username", Value::String("u"))
      .Set("address", Value::String("127.0.0.1"))
      .Set("port", Value::Uint(65535))
      .Set("expiresAt", Value::Int(-1700000000000));
  Object event;
  // Together with the list, these members cover every kind of Value. They are set out of order on
  // purpose of the comparison: "Z" (0x5A) must come out before the lower-case names. The raw
  // endpoint keeps its own member order, type before address, because raw text is not sorted.
  event.Set("v", Value::Int(1))
      .Set("type", Value::String("t"))
      .Set("reason", Value::Optional(std::nullopt))
      .Set("status", Value::Optional("a<b>&c"))
      .Set("credentials", Value::FromObject(inner))
      .Set("endpoint", Value::Raw(R"({"type":"host","address":"::1","port":9})"))
      .Set("Z", Value::Bool(true))
      .Set("list", Value::FromArray({Value::Uint(18446744073709551615u), Value::Null(), Value::String("x")}));
  // Setting an existing name overwrites it in place, so "v" appears once in the output, with 2.
  event.Set("v", Value::Int(2));  // replaces
  auto got = Encode(event);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"Z":true,"credentials":{"address":"127.0.0.1","expiresAt":-1700000000000,"port":65535,)"
            R"("username":"u"},"endpoint":{"type":"host","address":"::1","port":9},)"
            R"("list":[18446744073709551615,null,"x"],"reason":null,"status":"a\u003cb\u003e\u0026c","type":"t","v":2})");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f"s + "\0"s, R"("\u0001\u001F\u0000")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    auto got = Encode(Value::String(c.in));
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    // What we write, we read back unchanged.
    auto back = DecodeString(*got);
    ASSERT_TRUE(back.has_value()) << c.in;
    EXPECT_EQ(*back, c.in);
  }
  // Invalid UTF-8 is refused, also when a sequence is cut off at the end.
  for (const char* bad : {"\xff", "ab\xf1", "\xe2\x80", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // The inputs are a byte that never occurs in UTF-8, two cut-off sequences, an overlong form of
    // NUL, an encoded surrogate (U+D800) and a code point above U+10FFFF.
    EXPECT_EQ(Encode(Value::String(bad)).error(), ErrInvalidUTF8()) << bad;
  }
  Object bad;
  // Member names go through the same check as string values; C3 is a lead byte with nothing after
  // it.
  bad.Set("\xC3", Value::Null());
  EXPECT_EQ(Encode(bad).error(), ErrInvalidUTF8());
}

TEST(EncodeTest, NamesInByteOrder) {
  Object o;
  // Set places each name by binary search, so the insertion order must not show. Bytes must
  // compare as unsigned: C3 sorts after "b" (62), whereas as a signed char it would be negative
  // and come first.
  for (const char* name : {"\xC3\xA9", "b", "B", "a", "aa", "_", "0"}) o.Set(name, Value::Int(0));
  auto got = Encode(o);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"0\":0,\"B\":0,\"_\":0,\"a\":0,\"aa\":0,\"b\":0,\"\xC3\xA9\":0}");
  ASSERT_NE(o.Find("aa"), nullptr);
  // The search for "c" stops at the name starting with C3, the first one not below it, so Find
  // must still compare for equality before it returns a member.
  EXPECT_EQ(o.Find("c"), nullptr);
}

TEST(ParseTest, ReencodesInNameOrder) {
  // The second "a" replaces the first one whole: its nested members vanish rather than merge.
  // 1.5e3 must survive as written, not as 1500.
  auto tree = Parse(R"( {"b":1.5e3,"a":{"d":[1,{"z":-0,"y":true}],"c":"x<"},"a":{"c":"last"}} )");
  ASSERT_TRUE(tree.has_value());
  auto got = Encode(*tree);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"a":{"c":"last"},"b":1.5e3})");

  // Sorting also reaches objects inside arrays, while the array keeps its element order. The "<"
  // is escaped on encoding, though the input had it plain.
  tree = Parse(R"({"b":[{"z":0,"y":null}],"a":"<"})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*Encode(*tree), R"({"a":"\u003c","b":[{"y":null,"z":0}]})");

  // A second value after the first, an unclosed object and empty input are all refused.
  EXPECT_FALSE(Parse("{} {}").has_value());
  EXPECT_FALSE(Parse("{").has_value());
  EXPECT_FALSE(Parse("").has_value());
}

}  // namespace
}  // namespace orbelune::platform::json
