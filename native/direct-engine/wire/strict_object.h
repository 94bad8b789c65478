// Strict decoding of peer-supplied JSON objects: only the expected members,
// each at most once, with the expected JSON type, and nothing after the
// object. Member values are kept as raw JSON text until a caller decodes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_reader.h"

namespace orbelune::wire {

struct Endpoint;

// The members of one object, by decoded name, each with the exact text of its
// value. Objects are small (at most 13 allowed names), so lookup is a scan.
class RawFields {
 public:
  RawFields() = default;
  explicit RawFields(std::vector<platform::json::Member> members) : members_(std::move(members)) {}
  // The raw value of the member, or nullptr when absent.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool operator==(const RawFields&) const = default;
  size_t size() const { return members_.size(); }
  // In the order they stood in the object.
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

 private:
  std::vector<platform::json::Member> members_;
};

// Reads one JSON object whose member names all lie in `allowed`. Errors, in
// the order they are checked:
//   "native-direct: malformed object: %w"   the first token does not read
//   ErrObjectRequired()                      the input is not an object
//   "native-direct: malformed key: %w"       a member name does not read
//   "%w: <key>" wrapping ErrUnknownField()   a name outside `allowed`
//   "native-direct: duplicate field <key>"   a name given twice
//   "native-direct: malformed field <key>: %w"  a value does not read
//   ErrObjectNotClosed()                     no closing brace
//   ErrTrailingJSON()                        anything but white space after it
platform::Result<RawFields> objectFields(std::string_view json, std::span<const std::string_view> allowed);
// The same for an object whose member set the caller checks itself: any
// non-empty name is read (an empty one fails as an unknown field).
platform::Result<RawFields> objectFields(std::string_view json);

// Decodes one raw value into a typed target. A JSON null leaves the target
// as it is (targets start at their zero value); integers must be integer
// literals within the target's range; endpoint lists are arrays of strict
// endpoint objects, the first failing element ending the decoding.
// Errors: "native-direct: invalid field <key>: %w".
platform::Status decodeValue(std::string_view raw, std::string_view key, std::string& target);
platform::Status decodeValue(std::string_view raw, std::string_view key, int64_t& target);
platform::Status decodeValue(std::string_view raw, std::string_view key, uint64_t& target);
platform::Status decodeValue(std::string_view raw, std::string_view key, uint16_t& target);
platform::Status decodeValue(std::string_view raw, std::string_view key, std::vector<Endpoint>& target);
// An array of strings; the first element that is not a string ends it.
platform::Status decodeValue(std::string_view raw, std::string_view key, std::vector<std::string>& target);

// "native-direct: missing field <key>".
platform::Error missingFieldError(std::string_view key);

// A member that must be present: "native-direct: missing field <key>", else
// decodeValue.
template <typename T>
platform::Status decodeRequired(const RawFields& fields, std::string_view key, T& target) {
  const std::string* raw = fields.find(key);
  if (raw == nullptr) return platform::Fail(missingFieldError(key));
  return decodeValue(*raw, key, target);
}

// A member that may be absent; absence leaves the target untouched.
template <typename T>
platform::Status decodeOptional(const RawFields& fields, std::string_view key, T& target) {
  const std::string* raw = fields.find(key);
  if (raw == nullptr) return platform::Ok();
  return decodeValue(*raw, key, target);
}

const platform::Error& ErrUnknownField();     // "native-direct: unknown field"
const platform::Error& ErrObjectRequired();   // "native-direct: object required"
const platform::Error& ErrObjectNotClosed();  // "native-direct: object is not closed"
const platform::Error& ErrTrailingJSON();     // "native-direct: trailing JSON"

}  // namespace orbelune::wire
