#include "cmd/orbelune-direct/messages.h"

#include <algorithm>

#include "cmd/orbelune-direct/control_line.h"

namespace orbelune::cmd {

using platform::Error;
using platform::Fail;
using platform::Result;
namespace json = platform::json;

Result<LineMessage> parseObject(std::string_view line) { return wire::objectFields(line); }

bool exactKeys(const LineMessage& msg, std::initializer_list<std::string_view> names,
               std::initializer_list<std::string_view> optional) {
  const auto present =
      std::count_if(optional.begin(), optional.end(), [&](std::string_view n) { return msg.contains(n); });
  if (msg.size() != names.size() + static_cast<size_t>(present)) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return msg.contains(n); });
}

std::string_view rawValue(const LineMessage& msg, std::string_view name) {
  const std::string* raw = msg.find(name);
  return raw == nullptr ? std::string_view() : std::string_view(*raw);
}

std::string stringMember(const LineMessage& msg, std::string_view name) {
  std::string s;
  if (!wire::decodeRequired(msg, name, s)) return {};
  return s;
}

std::string stringValue(std::string_view raw) {
  std::string s;
  if (raw.empty() || !wire::decodeValue(raw, {}, s)) return {};
  return s;
}

namespace {

template <typename T>
std::optional<T> integerValue(std::string_view raw) {
  T v{};
  if (raw.empty() || !wire::decodeValue(raw, {}, v)) return std::nullopt;
  return v;
}

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<int64_t> intValue(std::string_view raw) { return integerValue<int64_t>(raw); }
std::optional<uint64_t> uint64Value(std::string_view raw) { return integerValue<uint64_t>(raw); }

bool validToken(std::string_view s) {
  return s.size() >= 32 && s.size() <= 96 && std::all_of(s.begin(), s.end(), isTokenChar);
}

namespace {

bool isVersionOne(const LineMessage& msg) {
  int64_t v = 0;
  return wire::decodeRequired(msg, kMemberVersion, v) && v == 1;
}

}  // namespace

bool validEnvelope(const LineMessage& msg, std::string_view token) {
  if (!isVersionOne(msg)) return false;
  if (stringMember(msg, kMemberToken) != token) return false;
  return validToken(token);
}

bool validateHello(const LineMessage& msg) {
  if (!exactKeys(msg, {kMemberVersion, kMemberType, kMemberToken, kMemberPlatform, kMemberEngine, kMemberPolicy})) {
    return false;
  }
  if (!isVersionOne(msg)) return false;
  if (stringMember(msg, kMemberType) != kHelloType) return false;
  if (!validToken(stringMember(msg, kMemberToken))) return false;
  const std::string platform = stringMember(msg, kMemberPlatform);
  if (platform != kPlatformAndroid && platform != kPlatformDesktop) return false;
  if (stringMember(msg, kMemberEngine) != kEngineName) return false;
  return stringMember(msg, kMemberPolicy) == kPolicy;
}

namespace {

json::Object eventOf(std::string_view type) {
  json::Object event;
  event.Set(kMemberVersion, json::Value::Int(1)).Set(kMemberType, json::Value::String(std::string(type)));
  return event;
}

json::Object peerEventOf(std::string_view type, std::string_view peerID, uint64_t generation) {
  json::Object event = eventOf(type);
  event.Set(kMemberPeerID, json::Value::String(std::string(peerID))).Set(kMemberGeneration, json::Value::Uint(generation));
  return event;
}

}  // namespace

json::Object helloAckEvent() {
  json::Object event = eventOf(kHelloAckType);
  event.Set(kMemberEngine, json::Value::String(std::string(kEngineName)))
      .Set(kMemberEngineVersion, json::Value::String(std::string(kEngineVersion)))
      .Set(kMemberPolicy, json::Value::String(std::string(kPolicy)));
  return event;
}

json::Object statusEvent(std::string_view status, const std::optional<std::string>& reason) {
  json::Object event = eventOf(kStatusType);
  event.Set(kMemberStatus, json::Value::String(std::string(status))).Set(kMemberReason, json::Value::Optional(reason));
  return event;
}

json::Object peerStatusEvent(std::string_view peerID, uint64_t generation, std::string_view status,
                             const std::optional<std::string>& reason) {
  json::Object event = peerEventOf(kPeerStatusType, peerID, generation);
  event.Set(kMemberStatus, json::Value::String(std::string(status))).Set(kMemberReason, json::Value::Optional(reason));
  return event;
}

json::Object peerSignalEvent(std::string_view peerID, uint64_t generation, json::Value signal) {
  json::Object event = peerEventOf(kSignalType, peerID, generation);
  event.Set(kMemberSignal, std::move(signal));
  return event;
}

json::Object peerICEEvent(std::string_view peerID, uint64_t generation, json::Value selectedRemoteEndpoint,
                          json::Value credentials, json::Value advertisedLocalEndpoint) {
  json::Object event = peerEventOf(kLoopbackICEType, peerID, generation);
  event.Set(kMemberSelectedRemoteEndpoint, std::move(selectedRemoteEndpoint))
      .Set(kMemberCredentials, std::move(credentials))
      .Set(kMemberAdvertisedLocalEndpoint, std::move(advertisedLocalEndpoint));
  return event;
}

json::Value credentialsObject(std::string_view address, uint16_t port, std::string_view username,
                              std::string_view password, int64_t expiresAt) {
  json::Object credentials;
  credentials.Set(kMemberAddress, json::Value::String(std::string(address)))
      .Set(kMemberExpiresAt, json::Value::Int(expiresAt))
      .Set(kMemberPassword, json::Value::String(std::string(password)))
      .Set(kMemberPort, json::Value::Uint(port))
      .Set(kMemberUsername, json::Value::String(std::string(username)));
  return json::Value::FromObject(std::move(credentials));
}

}  // namespace orbelune::cmd
