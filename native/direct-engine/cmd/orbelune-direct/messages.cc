#include "cmd/orbelune-direct/messages.h"

#include <algorithm>

#include "cmd/orbelune-direct/control_line.h"

namespace orbelune::cmd {

using platform::Error;
using platform::Fail;
using platform::Result;
namespace json = platform::json;

const Error& ErrMessageBound() {
  static const Error e = Error::New("message bound");
  return e;
}
const Error& ErrObjectRequired() {
  static const Error e = Error::New("object required");
  return e;
}
const Error& ErrStringKeyRequired() {
  static const Error e = Error::New("string key required");
  return e;
}
const Error& ErrDuplicateField() {
  static const Error e = Error::New("duplicate field");
  return e;
}
const Error& ErrObjectNotClosed() {
  static const Error e = Error::New("object not closed");
  return e;
}
const Error& ErrTrailingJSON() {
  static const Error e = Error::New("trailing JSON");
  return e;
}

Result<lineMessage> parseObject(std::string_view line) {
  if (line.empty() || line.size() > kLineBound) return Fail(ErrMessageBound());
  auto members = json::ReadObject(line);
  if (!members) {
    const json::ObjectError& err = members.error();
    switch (err.fault) {
      case json::ObjectFault::kMalformedStart:
      case json::ObjectFault::kNotObject:
        return Fail(ErrObjectRequired());
      case json::ObjectFault::kEmptyKey:
      case json::ObjectFault::kUnknownKey:  // not asked for: no key set given
        return Fail(ErrStringKeyRequired());
      case json::ObjectFault::kDuplicateKey:
        return Fail(ErrDuplicateField());
      case json::ObjectFault::kMalformedKey:
      case json::ObjectFault::kMalformedValue:
        return Fail(*err.cause);
      case json::ObjectFault::kNotClosed:
        return Fail(ErrObjectNotClosed());
      case json::ObjectFault::kTrailing:
        return Fail(ErrTrailingJSON());
    }
    return Fail(ErrObjectRequired());
  }
  lineMessage msg;
  for (json::Member& m : *members) msg.emplace(std::move(m.name), std::move(m.raw));
  return msg;
}

bool exactKeys(const lineMessage& msg, std::initializer_list<std::string_view> names) {
  if (msg.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return msg.contains(n); });
}

std::string_view rawValue(const lineMessage& msg, std::string_view name) {
  auto it = msg.find(name);
  return it == msg.end() ? std::string_view() : std::string_view(it->second);
}

std::string stringValue(std::string_view raw) {
  auto s = json::DecodeString(raw);
  return s ? std::move(*s) : std::string();
}

namespace {

template <typename T>
std::optional<T> integerValue(std::string_view raw, Result<T> (*decode)(std::string_view)) {
  if (raw.empty()) return std::nullopt;
  if (json::IsNull(raw)) return T{0};
  auto v = decode(raw);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::optional<int64_t> intValue(std::string_view raw) { return integerValue<int64_t>(raw, json::DecodeInt64); }
std::optional<uint64_t> uint64Value(std::string_view raw) { return integerValue<uint64_t>(raw, json::DecodeUint64); }

namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool allTokenChars(std::string_view s) { return std::all_of(s.begin(), s.end(), isTokenChar); }

}  // namespace

bool validToken(std::string_view s) { return s.size() >= 32 && s.size() <= 96 && allTokenChars(s); }

bool validID(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

bool validCapability(std::string_view s) { return s.size() == 43 && allTokenChars(s); }

bool validEnvelope(const lineMessage& msg, std::string_view token) {
  if (intValue(rawValue(msg, "v")) != 1) return false;
  if (stringValue(rawValue(msg, "token")) != token) return false;
  return validToken(token);
}

bool validateHello(const lineMessage& msg) {
  if (!exactKeys(msg, {"v", "type", "token", "platform", "engine", "policy"})) return false;
  if (intValue(rawValue(msg, "v")) != 1) return false;
  if (stringValue(rawValue(msg, "type")) != kHelloType) return false;
  if (!validToken(stringValue(rawValue(msg, "token")))) return false;
  const std::string platform = stringValue(rawValue(msg, "platform"));
  if (platform != kPlatformAndroid && platform != kPlatformDesktop) return false;
  if (stringValue(rawValue(msg, "engine")) != kEngineName) return false;
  return stringValue(rawValue(msg, "policy")) == kPolicy;
}

namespace {

json::Object eventOf(std::string_view type) {
  json::Object event;
  event.Set("v", json::Value::Int(1)).Set("type", json::Value::String(std::string(type)));
  return event;
}

json::Object peerEventOf(std::string_view type, std::string_view peerID, uint64_t generation) {
  json::Object event = eventOf(type);
  event.Set("peerId", json::Value::String(std::string(peerID))).Set("generation", json::Value::Uint(generation));
  return event;
}

}  // namespace

json::Object helloAckEvent() {
  json::Object event = eventOf(kHelloAckType);
  event.Set("engine", json::Value::String(std::string(kEngineName)))
      .Set("version", json::Value::String(std::string(kEngineVersion)))
      .Set("policy", json::Value::String(std::string(kPolicy)));
  return event;
}

json::Object statusEvent(std::string_view status, const std::optional<std::string>& reason) {
  json::Object event = eventOf(kStatusType);
  event.Set("status", json::Value::String(std::string(status))).Set("reason", json::Value::Optional(reason));
  return event;
}

json::Object peerStatusEvent(std::string_view peerID, uint64_t generation, std::string_view status,
                             const std::optional<std::string>& reason) {
  json::Object event = peerEventOf(kPeerStatusType, peerID, generation);
  event.Set("status", json::Value::String(std::string(status))).Set("reason", json::Value::Optional(reason));
  return event;
}

json::Object peerSignalEvent(std::string_view peerID, uint64_t generation, json::Value signal) {
  json::Object event = peerEventOf(kSignalType, peerID, generation);
  event.Set("signal", std::move(signal));
  return event;
}

json::Object peerICEEvent(std::string_view peerID, uint64_t generation, json::Value selectedRemoteEndpoint,
                          json::Value credentials, json::Value advertisedLocalEndpoint) {
  json::Object event = peerEventOf(kLoopbackICEType, peerID, generation);
  event.Set("selectedRemoteEndpoint", std::move(selectedRemoteEndpoint))
      .Set("credentials", std::move(credentials))
      .Set("advertisedLocalEndpoint", std::move(advertisedLocalEndpoint));
  return event;
}

json::Value credentialsObject(std::string_view address, uint16_t port, std::string_view username,
                              std::string_view password, int64_t expiresAt) {
  json::Object credentials;
  credentials.Set("address", json::Value::String(std::string(address)))
      .Set("expiresAt", json::Value::Int(expiresAt))
      .Set("password", json::Value::String(std::string(password)))
      .Set("port", json::Value::Uint(port))
      .Set("username", json::Value::String(std::string(username)));
  return json::Value::FromObject(std::move(credentials));
}

}  // namespace orbelune::cmd
