#include "wire/strict_object.h"

#include <algorithm>
#include <utility>

#include "wire/endpoint.h"

namespace orbelune::wire {

namespace json = platform::json;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

const Error& ErrUnknownField() {
  static const Error& e = Error::Fixed("native-direct: unknown field");
  return e;
}
const Error& ErrObjectRequired() {
  static const Error& e = Error::Fixed("native-direct: object required");
  return e;
}
const Error& ErrObjectNotClosed() {
  static const Error& e = Error::Fixed("native-direct: object is not closed");
  return e;
}
const Error& ErrTrailingJSON() {
  static const Error& e = Error::Fixed("native-direct: trailing JSON");
  return e;
}

Error missingFieldError(std::string_view key) {
  return Error::New(std::string("native-direct: missing field ").append(key));
}

namespace {

// Keeps the tokenizer's error as the cause; a fault that should carry one but
// does not still yields the message prefix.
Error wrapCause(std::string format, const std::optional<Error>& cause) {
  if (cause) return Error::Wrap(format, *cause);
  return Error::New(format.substr(0, format.find("%w")));
}

Error objectError(const json::ObjectError& e) {
  switch (e.fault) {
    case json::ObjectFault::kMalformedStart:
      return wrapCause("native-direct: malformed object: %w", e.cause);
    case json::ObjectFault::kNotObject:
      return ErrObjectRequired();
    case json::ObjectFault::kMalformedKey:
      return wrapCause("native-direct: malformed key: %w", e.cause);
    case json::ObjectFault::kEmptyKey:
    case json::ObjectFault::kUnknownKey:
      // The fixed error comes first, so a "%w" inside the key is plain text.
      return Error::Wrap("%w: " + e.key, ErrUnknownField());
    case json::ObjectFault::kDuplicateKey:
      return Error::New("native-direct: duplicate field " + e.key);
    case json::ObjectFault::kMalformedValue:
      // Only allowed names get this far, and none of them holds "%w".
      return wrapCause("native-direct: malformed field " + e.key + ": %w", e.cause);
    case json::ObjectFault::kNotClosed:
      return ErrObjectNotClosed();
    case json::ObjectFault::kTrailing:
      return ErrTrailingJSON();
  }
  return ErrObjectRequired();
}

// A string literal without escapes or control characters is its own inner
// bytes (RFC 8259 section 7); only the others need the tokenizer. Endpoint
// and descriptor strings are nearly always of the first kind.
bool isPlainStringLiteral(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  for (unsigned char c : raw.substr(1, raw.size() - 2)) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

Error invalidField(std::string_view key, const Error& cause) {
  return Error::Wrap(std::string("native-direct: invalid field ").append(key).append(": %w"), cause);
}

}  // namespace

const std::string* RawFields::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.name == key) return &m.raw;
  }
  return nullptr;
}

Result<RawFields> objectFields(std::string_view json, std::span<const std::string_view> allowed) {
  auto members = json::ReadObject(json, allowed);
  if (!members) return Fail(objectError(members.error()));
  return RawFields(std::move(*members));
}

Result<RawFields> objectFields(std::string_view json) {
  auto members = json::ReadObject(json);
  if (!members) return Fail(objectError(members.error()));
  return RawFields(std::move(*members));
}

Status decodeValue(std::string_view raw, std::string_view key, std::string& target) {
  if (json::IsNull(raw)) return Ok();
  if (isPlainStringLiteral(raw)) {
    target.assign(raw.substr(1, raw.size() - 2));
    return Ok();
  }
  auto s = json::DecodeString(raw);
  if (!s) return Fail(invalidField(key, s.error()));
  target = std::move(*s);
  return Ok();
}

namespace {

// An integer member: null leaves the target as it is; otherwise an integer
// literal that fits the target.
template <typename T, typename Wide>
Status decodeInteger(std::string_view raw, std::string_view key, T& target, Result<Wide> (*decode)(std::string_view)) {
  if (json::IsNull(raw)) return Ok();
  auto v = decode(raw);
  if (!v) return Fail(invalidField(key, v.error()));
  if (!std::in_range<T>(*v)) return Fail(invalidField(key, json::ErrIntegerRange()));
  target = static_cast<T>(*v);
  return Ok();
}

}  // namespace

Status decodeValue(std::string_view raw, std::string_view key, int64_t& target) {
  return decodeInteger(raw, key, target, &json::DecodeInt64);
}

Status decodeValue(std::string_view raw, std::string_view key, uint64_t& target) {
  return decodeInteger(raw, key, target, &json::DecodeUint64);
}

Status decodeValue(std::string_view raw, std::string_view key, uint16_t& target) {
  return decodeInteger(raw, key, target, &json::DecodeUint64);
}

// The raw values stored by objectFields are complete JSON values, so their
// elements are cut without a second tokenizer pass; each element is then
// read by its own strict decoder.
Status decodeValue(std::string_view raw, std::string_view key, std::vector<Endpoint>& target) {
  if (json::IsNull(raw)) return Ok();
  auto elements = json::SplitArray(raw);
  if (!elements) return Fail(invalidField(key, elements.error()));
  std::vector<Endpoint> endpoints;
  endpoints.reserve(std::min(elements->size(), kMaxDescriptorEndpoints));
  for (const std::string& element : *elements) {
    Endpoint ep;
    if (auto st = ep.UnmarshalJSON(element); !st) return Fail(invalidField(key, st.error()));
    endpoints.push_back(std::move(ep));
  }
  target = std::move(endpoints);
  return Ok();
}

Status decodeValue(std::string_view raw, std::string_view key, std::vector<std::string>& target) {
  if (json::IsNull(raw)) return Ok();
  auto elements = json::SplitArray(raw);
  if (!elements) return Fail(invalidField(key, elements.error()));
  std::vector<std::string> strings;
  strings.reserve(elements->size());
  for (const std::string& element : *elements) {
    auto s = json::DecodeString(element);
    if (!s) return Fail(invalidField(key, s.error()));
    strings.push_back(std::move(*s));
  }
  target = std::move(strings);
  return Ok();
}

}  // namespace orbelune::wire
