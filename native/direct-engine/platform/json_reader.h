// Strict JSON reading: a strict object reader that hands back every member
// of one JSON object, in order, as its decoded name and the exact bytes of its
// value, so callers decode only the members they need and apply their own
// typing rules; a raw array reader; and decoders for the few value forms the
// engine accepts (a JSON string, an integer literal, null). Numbers are never
// converted while reading: they stay the literal text of the input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_writer.h"

namespace orbelune::platform::json {

// One member of an object: its name with escapes resolved, and the exact bytes
// of its value as they stood in the input (one complete JSON value, without
// surrounding white space).
struct Member {
  std::string name;
  std::string raw;

  bool operator==(const Member&) const = default;
};

// Why ReadObject refused its input. Each fault is distinct so that callers can
// attach their own fixed errors.
enum class ObjectFault {
  kMalformedStart,  // the tokenizer failed on the first token (cause set)
  kNotObject,       // the first token is not "{"
  kMalformedKey,    // the tokenizer failed reading a member name (cause set)
  kEmptyKey,        // a member name is "" (only without an allowed-key set)
  kUnknownKey,      // a member name is not in the allowed-key set (key set)
  kDuplicateKey,    // a member name appears twice, compared decoded (key set)
  kMalformedValue,  // the tokenizer failed inside a member's value (key, cause set)
  kNotClosed,       // end of input or "]" where "}" or the next member belongs
  kTrailing,        // something other than JSON white space follows the object
};

struct ObjectError {
  ObjectFault fault;
  // The member name for kUnknownKey, kDuplicateKey and kMalformedValue.
  std::string key;
  // The tokenizer's own error for kMalformedStart, kMalformedKey and
  // kMalformedValue.
  std::optional<Error> cause;
};

// Reads exactly one JSON object from text, followed by nothing but JSON white
// space (space, tab, line feed, carriage return). Checks in this order and
// stops at the first failure: first token, then for each member its name
// (tokenizer error, empty name, unknown name, repeated name) and its value,
// then the closing brace, then what follows.
std::expected<std::vector<Member>, ObjectError> ReadObject(std::string_view text);

// As above, but a member name outside `allowed` fails with kUnknownKey, tested
// before the duplicate test. With a key set an empty name is simply a name
// that is not allowed (kUnknownKey with key "").
std::expected<std::vector<Member>, ObjectError> ReadObject(
    std::string_view text, std::span<const std::string_view> allowed);

// The exact text of each element of one JSON array, in order.
// Errors: ErrArrayRequired(), ErrTrailingData(), or the tokenizer's error.
Result<std::vector<std::string>> ReadArray(std::string_view raw);

// The same cut for a value that a reader here has already read as one
// complete JSON value (a Member's raw text): the elements are cut at the
// array's own commas without tokenizing the text again. Each element still
// needs its own decoder. Errors: ErrArrayRequired() when raw is not an
// array, ErrEmptyElement() when the cut finds an empty element (only for
// text that was not such a value).
Result<std::vector<std::string>> SplitArray(std::string_view raw);

// True when raw is the literal null.
bool IsNull(std::string_view raw);

// The decoded text of a JSON string. Any other value, null included, fails
// with ErrNotString(); a malformed string gives the tokenizer's error.
Result<std::string> DecodeString(std::string_view raw);

// A JSON number written as an integer: an optional "-" (signed only), then
// "0" or a digit 1-9 followed by digits. No fraction, no exponent, no leading
// zeros, no sign on unsigned targets, nothing else.
// Errors: ErrNotInteger() for anything that is not such a literal (null
// included), ErrIntegerRange() when the literal does not fit.
Result<int64_t> DecodeInt64(std::string_view raw);
Result<uint64_t> DecodeUint64(std::string_view raw);

const Error& ErrArrayRequired();   // "json: array required"
const Error& ErrEmptyElement();    // "json: empty array element"
const Error& ErrTrailingData();    // "json: trailing data after value"
const Error& ErrNotString();       // "json: value is not a string"
const Error& ErrNotInteger();      // "json: value is not an integer literal"
const Error& ErrIntegerRange();    // "json: integer out of range"

// Reads one JSON value (nothing but white space may follow) into a Value tree:
// objects become sorted Objects (a repeated name keeps its last value),
// numbers keep their literal text. Used to re-emit an encoded record with its
// members in name order.
Result<Value> Parse(std::string_view text);

}  // namespace orbelune::platform::json
