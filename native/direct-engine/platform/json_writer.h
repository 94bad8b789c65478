// Canonical JSON writing: a small value tree whose objects keep their members
// in ascending byte order of the names, encoded without whitespace, with plain
// decimal integers and with "<", ">" and "&" (and U+2028, U+2029) escaped as
// \u003c, \u003e, \u0026 (\u2028, \u2029), so encoded text is safe to embed
// anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace orbelune::platform::json {

class Object;

// One JSON value to encode. Cheap to copy: objects and arrays are shared and
// immutable once wrapped in a Value.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kString, kRaw, kObject, kArray };

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value String(std::string s);
  // A string, or null when absent.
  static Value Optional(const std::optional<std::string>& s);
  // Already-encoded JSON, copied as it stands (apart from the escaping of
  // "<", ">" and "&" that applies to the whole output). It must be one
  // complete, well-formed JSON value, such as an object that keeps its own
  // member order.
  static Value Raw(std::string json);
  static Value FromObject(Object object);
  static Value FromArray(std::vector<Value> elements);

  Kind kind() const { return kind_; }
  bool boolValue() const { return bool_; }
  int64_t intValue() const { return int_; }
  uint64_t uintValue() const { return uint_; }
  // The text of kString, or the JSON text of kRaw.
  const std::string& text() const { return text_; }
  const Object& object() const { return *object_; }
  const std::vector<Value>& array() const { return *array_; }

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string text_;
  std::shared_ptr<const Object> object_;
  std::shared_ptr<const std::vector<Value>> array_;
};

// A JSON object whose members are kept, and written, in ascending byte order
// of their names.
class Object {
 public:
  // Adds the member, or replaces the value of a member with that name.
  Object& Set(std::string_view name, Value value);
  // The member's value, or nullptr.
  const Value* Find(std::string_view name) const;

  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, Value>> members_;  // sorted by name
};

const Error& ErrInvalidUTF8();  // "json: string is not valid UTF-8"

// Compact JSON text. Fails with ErrInvalidUTF8() when a name or string is not
// valid UTF-8.
Result<std::string> Encode(const Value& value);
Result<std::string> Encode(const Object& object);

}  // namespace orbelune::platform::json
