#include "platform/json_reader.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "platform/json_rapidjson.h"

namespace orbelune::platform::json {
namespace {

using internal::ByteStream;

// Numbers reach the handlers as their literal text; strings are decoded.
// Iterative parsing keeps deeply nested input off the call stack, and the
// parser stops right after the first complete value so that callers judge
// what follows themselves.
constexpr unsigned kReadFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

Error tokenizerError(const rapidjson::ParseResult& result) {
  std::string text = rapidjson::GetParseError_En(result.Code());
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::New("json: " + text + " at offset " + std::to_string(result.Offset()));
}
// Handler base: every event is forwarded to one of four hooks. RapidJSON
// reports the start and the end of a container before it consumes the
// bracket. Numbers arrive
// through RawNumber only, because of kParseNumbersAsStringsFlag.
template <typename Derived>
struct EventHandler {
  Derived& self() { return static_cast<Derived&>(*this); }
  bool Null() { return self().scalar(); }
  bool Bool(bool) { return self().scalar(); }
  bool Int(int) { return self().scalar(); }
  bool Uint(unsigned) { return self().scalar(); }
  bool Int64(int64_t) { return self().scalar(); }
  bool Uint64(uint64_t) { return self().scalar(); }
  bool Double(double) { return self().scalar(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return self().scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) { return self().scalar(); }
  bool StartObject() { return self().open(false); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return self().key(std::string_view(s, n)); }
  bool EndObject(rapidjson::SizeType) { return self().close(); }
  bool StartArray() { return self().open(true); }
  bool EndArray(rapidjson::SizeType) { return self().close(); }
};

// Cuts the members of one top-level object out of the text. Depth 1 is the
// object's own member level; anything deeper belongs to a member's value and
// is only counted.
class ObjectCutter : public EventHandler<ObjectCutter> {
 public:
  enum class Phase { kStart, kMembers, kValue, kDone };

  ObjectCutter(std::string_view text, const ByteStream& stream, const std::span<const std::string_view>* allowed)
      : text_(text), stream_(stream), allowed_(allowed) {}

  bool scalar() {
    if (phase_ == Phase::kStart) return refuse(ObjectFault::kNotObject);
    if (depth_ == 1) finishMember(stream_.Tell());
    return true;
  }
  bool open(bool array) {
    if (phase_ == Phase::kStart) {
      if (array) return refuse(ObjectFault::kNotObject);
      phase_ = Phase::kMembers;
      depth_ = 1;
      memberEnd_ = stream_.Tell() + 1;
      return true;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 0) {
      phase_ = Phase::kDone;
    } else if (depth_ == 1) {
      finishMember(stream_.Tell() + 1);
    }
    return true;
  }
  bool key(std::string_view name) {
    if (depth_ != 1) return true;
    if (allowed_ == nullptr) {
      if (name.empty()) return refuse(ObjectFault::kEmptyKey);
    } else if (std::find(allowed_->begin(), allowed_->end(), name) == allowed_->end()) {
      return refuse(ObjectFault::kUnknownKey, name);
    }
    if (!isNewKey(name)) return refuse(ObjectFault::kDuplicateKey, name);
    members_.push_back(Member{std::string(name), std::string()});
    keyEnd_ = stream_.Tell();
    phase_ = Phase::kValue;
    return true;
  }

  Phase phase() const { return phase_; }
  const std::optional<ObjectError>& refusal() const { return refusal_; }
  size_t memberEnd() const { return memberEnd_; }
  std::vector<Member>& members() { return members_; }

 private:
  // With an allowed-key set the object holds at most that many members, so
  // a scan of those read so far is cheapest; without one it may hold
  // thousands, so names are hashed.
  bool isNewKey(std::string_view name) {
    if (allowed_ != nullptr) {
      return std::none_of(members_.begin(), members_.end(), [&](const Member& m) { return m.name == name; });
    }
    return seen_.emplace(name).second;
  }

 public:

 private:
  bool refuse(ObjectFault fault, std::string_view key = {}) {
    refusal_ = ObjectError{fault, std::string(key), std::nullopt};
    return false;
  }
  // The value began after the name's closing quote, white space, ":" and
  // white space; the parser has already checked that grammar.
  void finishMember(size_t end) {
    size_t start = skipSpace(text_, keyEnd_);
    start = skipSpace(text_, start + 1);
    members_.back().raw.assign(text_.substr(start, end - start));
    memberEnd_ = end;
    phase_ = Phase::kMembers;
  }

  std::string_view text_;
  const ByteStream& stream_;
  const std::span<const std::string_view>* allowed_;
  Phase phase_ = Phase::kStart;
  int depth_ = 0;
  size_t keyEnd_ = 0;
  size_t memberEnd_ = 0;
  std::unordered_set<std::string> seen_;  // only without an allowed-key set
  std::vector<Member> members_;
  std::optional<ObjectError> refusal_;
};

std::expected<std::vector<Member>, ObjectError> readObject(std::string_view text,
                                                            const std::span<const std::string_view>* allowed) {
  ByteStream stream(text);
  ObjectCutter cutter(text, stream, allowed);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, cutter);
  if (result.IsError()) {
    if (cutter.refusal()) return std::unexpected(*cutter.refusal());
    ObjectError err{ObjectFault::kMalformedStart, std::string(), tokenizerError(result)};
    switch (cutter.phase()) {
      case ObjectCutter::Phase::kStart:
        break;
      case ObjectCutter::Phase::kMembers: {
        // Between members: running out of input or meeting "]" means the
        // object was never closed; anything else was meant to be a name.
        const size_t next = skipSpace(text, cutter.memberEnd());
        if (next == text.size() || text[next] == ']') {
          err = ObjectError{ObjectFault::kNotClosed, std::string(), std::nullopt};
        } else {
          err.fault = ObjectFault::kMalformedKey;
        }
        break;
      }
      case ObjectCutter::Phase::kValue:
        err.fault = ObjectFault::kMalformedValue;
        err.key = cutter.members().back().name;
        break;
      case ObjectCutter::Phase::kDone:
        break;
    }
    return std::unexpected(std::move(err));
  }
  if (skipSpace(text, stream.Tell()) != text.size()) {
    return std::unexpected(ObjectError{ObjectFault::kTrailing, std::string(), std::nullopt});
  }
  return std::move(cutter.members());
}

// Cuts the elements of one top-level array out of the text.
class ArrayCutter : public EventHandler<ArrayCutter> {
 public:
  ArrayCutter(std::string_view text, const ByteStream& stream) : text_(text), stream_(stream) {}

  bool scalar() {
    if (depth_ == 0) return refuse();
    if (depth_ == 1) finishElement(stream_.Tell());
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      if (!array) return refuse();
      depth_ = 1;
      elementEnd_ = stream_.Tell() + 1;
      return true;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) finishElement(stream_.Tell() + 1);
    return true;
  }
  bool key(std::string_view) { return true; }

  bool refused() const { return refused_; }
  std::vector<std::string>& elements() { return elements_; }

 private:
  bool refuse() {
    refused_ = true;
    return false;
  }
  // An element began after "[" or ",", and white space; the parser has
  // already checked that grammar.
  void finishElement(size_t end) {
    size_t start = skipSpace(text_, elementEnd_);
    if (start < text_.size() && text_[start] == ',') start = skipSpace(text_, start + 1);
    elements_.emplace_back(text_.substr(start, end - start));
    elementEnd_ = end;
  }

  std::string_view text_;
  const ByteStream& stream_;
  int depth_ = 0;
  bool refused_ = false;
  size_t elementEnd_ = 0;
  std::vector<std::string> elements_;
};

// Captures the decoded text of a lone string value.
struct StringCatcher : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StringCatcher> {
  std::string text;
  bool String(const char* s, rapidjson::SizeType n, bool) {
    text.assign(s, n);
    return true;
  }
  bool Default() { return false; }
};

// Checks the integer grammar of RFC 8259 section 6 without fraction or
// exponent; the sign is allowed only for signed targets.
bool isIntegerLiteral(std::string_view raw, bool allowMinus) {
  size_t at = 0;
  if (allowMinus && at < raw.size() && raw[at] == '-') ++at;
  if (at == raw.size()) return false;
  if (raw[at] == '0') return at + 1 == raw.size();
  return std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename T>
Result<T> decodeInteger(std::string_view raw, bool allowMinus) {
  if (!isIntegerLiteral(raw, allowMinus)) {
    // A minus sign on an unsigned target is a number out of its range.
    if (!allowMinus && !raw.empty() && raw[0] == '-' && isIntegerLiteral(raw, true)) return Fail(ErrIntegerRange());
    return Fail(ErrNotInteger());
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(ErrIntegerRange());
  if (ec != std::errc() || end != raw.data() + raw.size()) return Fail(ErrNotInteger());
  return value;
}

// Builds a Value tree from parser events.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return add(Value::Null()); }
  bool Bool(bool b) { return add(Value::Bool(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return add(Value::Raw(std::string(s, n))); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return add(Value::String(std::string(s, n))); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    frames_.back().key.assign(s, n);
    return true;
  }
  bool StartObject() {
    frames_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(Value::FromObject(std::move(frame.object)));
  }
  bool StartArray() {
    frames_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(Value::FromArray(std::move(frame.elements)));
  }

  Value& root() { return root_; }

 private:
  struct Frame {
    bool isObject;
    std::string key;
    Object object;
    std::vector<Value> elements;
  };
  bool add(Value value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (frames_.back().isObject) {
      frames_.back().object.Set(frames_.back().key, std::move(value));
    } else {
      frames_.back().elements.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value root_;
};

}  // namespace


std::expected<std::vector<Member>, ObjectError> ReadObject(std::string_view text) { return readObject(text, nullptr); }

std::expected<std::vector<Member>, ObjectError> ReadObject(std::string_view text,
                                                            std::span<const std::string_view> allowed) {
  return readObject(text, &allowed);
}

Result<std::vector<std::string>> ReadArray(std::string_view raw) {
  ByteStream stream(raw);
  ArrayCutter cutter(raw, stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, cutter);
  if (cutter.refused()) return Fail(ErrArrayRequired());
  if (result.IsError()) return Fail(tokenizerError(result));
  if (skipSpace(raw, stream.Tell()) != raw.size()) return Fail(ErrTrailingData());
  return std::move(cutter.elements());
}

Result<std::vector<std::string>> SplitArray(std::string_view raw) {
  const size_t open = skipSpace(raw, 0);
  size_t close = raw.size();
  while (close > open && isSpace(raw[close - 1])) --close;
  if (close - open < 2 || raw[open] != '[' || raw[close - 1] != ']') return Fail(ErrArrayRequired());
  std::vector<std::string> elements;
  // Cuts [from, to) as one element, without its surrounding white space.
  auto cut = [&](size_t from, size_t to) {
    from = skipSpace(raw, from);
    while (to > from && isSpace(raw[to - 1])) --to;
    if (to == from) return false;
    elements.emplace_back(raw.substr(from, to - from));
    return true;
  };
  // Commas inside strings and nested values are not the array's own.
  int depth = 0;
  bool inString = false;
  size_t start = open + 1;
  for (size_t i = start; i < close - 1; ++i) {
    const char c = raw[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      if (!cut(start, i)) return Fail(ErrEmptyElement());
      start = i + 1;
    }
  }
  // "[]" and "[ ]" hold nothing; after a comma an element must follow.
  if (!cut(start, close - 1) && !elements.empty()) return Fail(ErrEmptyElement());
  return elements;
}

bool IsNull(std::string_view raw) { return raw == "null"; }

Result<std::string> DecodeString(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return Fail(ErrNotString());
  ByteStream stream(raw);
  StringCatcher catcher;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, catcher);
  if (result.IsError()) return Fail(tokenizerError(result));
  if (stream.Tell() != raw.size()) return Fail(ErrTrailingData());
  return std::move(catcher.text);
}

Result<int64_t> DecodeInt64(std::string_view raw) { return decodeInteger<int64_t>(raw, true); }
Result<uint64_t> DecodeUint64(std::string_view raw) { return decodeInteger<uint64_t>(raw, false); }

const Error& ErrArrayRequired() {
  static const Error& e = Error::Fixed("json: array required");
  return e;
}
const Error& ErrEmptyElement() {
  static const Error& e = Error::Fixed("json: empty array element");
  return e;
}
const Error& ErrTrailingData() {
  static const Error& e = Error::Fixed("json: trailing data after value");
  return e;
}
const Error& ErrNotString() {
  static const Error& e = Error::Fixed("json: value is not a string");
  return e;
}
const Error& ErrNotInteger() {
  static const Error& e = Error::Fixed("json: value is not an integer literal");
  return e;
}
const Error& ErrIntegerRange() {
  static const Error& e = Error::Fixed("json: integer out of range");
  return e;
}
Result<Value> Parse(std::string_view text) {
  ByteStream stream(text);
  TreeBuilder builder;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, builder);
  if (result.IsError()) return Fail(tokenizerError(result));
  if (skipSpace(text, stream.Tell()) != text.size()) return Fail(ErrTrailingData());
  return std::move(builder.root());
}

}  // namespace orbelune::platform::json

