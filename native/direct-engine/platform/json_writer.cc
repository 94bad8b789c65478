#include "platform/json_writer.h"

#include <algorithm>

#include "platform/json_rapidjson.h"

namespace orbelune::platform::json {
namespace {

using internal::ByteStream;

// Discards what the UTF-8 validator copies.
struct NullSink {
  void Put(char) {}
};

// RapidJSON's validator run over a bounded stream: the writer's own
// validation (kWriteValidateEncodingFlag) reads past the end of a string that
// ends inside a multi-byte sequence, so strings are checked here first.
bool isValidUTF8(std::string_view s) {
  ByteStream in(s);
  NullSink sink;
  while (in.Tell() < s.size()) {
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  }
  return true;
}

// RapidJSON's writer escapes quotes, backslashes and control characters and
// copies valid UTF-8 as it is.
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

bool writeString(Writer& w, const std::string& s, bool isKey) {
  if (!isValidUTF8(s)) return false;
  const auto n = static_cast<rapidjson::SizeType>(s.size());
  return isKey ? w.Key(s.data(), n) : w.String(s.data(), n);
}

bool writeValue(Writer& w, const Value& value);

bool writeObject(Writer& w, const Object& object) {
  if (!w.StartObject()) return false;
  for (const auto& [name, member] : object.members()) {
    if (!writeString(w, name, true)) return false;
    if (!writeValue(w, member)) return false;
  }
  return w.EndObject();
}

bool writeValue(Writer& w, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return w.Null();
    case Value::Kind::kBool:
      return w.Bool(value.boolValue());
    case Value::Kind::kInt:
      return w.Int64(value.intValue());
    case Value::Kind::kUint:
      return w.Uint64(value.uintValue());
    case Value::Kind::kString:
      return writeString(w, value.text(), false);
    case Value::Kind::kRaw:
      return w.RawValue(value.text().data(), value.text().size(), rapidjson::kObjectType);
    case Value::Kind::kObject:
      return writeObject(w, value.object());
    case Value::Kind::kArray:
      if (!w.StartArray()) return false;
      for (const Value& element : value.array()) {
        if (!writeValue(w, element)) return false;
      }
      return w.EndArray();
  }
  return false;
}

// "<", ">", "&" and the bytes of U+2028 and U+2029 can only stand inside
// strings in JSON text, so they are escaped by a pass over the finished text.
// Escaping them keeps the text safe inside HTML and JavaScript.
std::string escapeUnsafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename Emit>
Result<std::string> encodeWith(Emit emit) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  if (!emit(writer)) return Fail(ErrInvalidUTF8());
  return escapeUnsafe(std::string_view(buffer.GetString(), buffer.GetSize()));
}
}  // namespace

const Error& ErrInvalidUTF8() {
  static const Error& e = Error::Fixed("json: string is not valid UTF-8");
  return e;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.uint_ = u;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}
Value Value::Optional(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
Value Value::Raw(std::string json) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(json);
  return v;
}
Value Value::FromObject(Object object) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::make_shared<const Object>(std::move(object));
  return v;
}
Value Value::FromArray(std::vector<Value> elements) {
  Value v;
  v.kind_ = Kind::kArray;
  v.array_ = std::make_shared<const std::vector<Value>>(std::move(elements));
  return v;
}

Object& Object::Set(std::string_view name, Value value) {
  // std::string compares as unsigned bytes, which is the order required.
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& member, std::string_view n) { return member.first < n; });
  if (at != members_.end() && at->first == name) {
    at->second = std::move(value);
  } else {
    members_.emplace(at, std::string(name), std::move(value));
  }
  return *this;
}

const Value* Object::Find(std::string_view name) const {
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& member, std::string_view n) { return member.first < n; });
  return at != members_.end() && at->first == name ? &at->second : nullptr;
}

Result<std::string> Encode(const Value& value) {
  return encodeWith([&](Writer& w) { return writeValue(w, value); });
}

Result<std::string> Encode(const Object& object) {
  return encodeWith([&](Writer& w) { return writeObject(w, object); });
}

}  // namespace orbelune::platform::json
