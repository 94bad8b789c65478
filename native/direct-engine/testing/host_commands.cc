#include "testing/host_commands.h"

#include <utility>

#include "platform/clock.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/netaddr.h"
#include "wire/capability.h"

namespace orbelune::cmd::lab {

using platform::UDPAddr;

namespace {

std::string jsonString(std::string_view s) {
  auto text = platform::json::Encode(platform::json::Value::String(std::string(s)));
  return text ? *text : "\"\"";
}

std::string stringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

}  // namespace

StartParams StartParams::mirrored() const {
  StartParams m = *this;
  std::swap(m.from, m.to);
  std::swap(m.fromIncarnation, m.toIncarnation);
  m.attemptToken = "attempt-" + m.from;
  m.eventID = "event-" + m.from;
  m.capability.clear();
  return m;
}

std::string startCommand(std::string_view token, StartParams params) {
  if (params.expiresAt == 0) params.expiresAt = platform::UnixMillis() + 60'000;
  if (params.capability.empty()) params.capability = wire::NewCapability().value_or("");
  return R"({"v":1,"type":"native-direct-start-v1","token":)" + jsonString(token) +
         R"(,"state":"descriptor","from":)" + jsonString(params.from) + R"(,"to":)" + jsonString(params.to) +
         R"(,"fromIncarnationId":)" + jsonString(params.fromIncarnation) + R"(,"toIncarnationId":)" +
         jsonString(params.toIncarnation) + R"(,"attemptToken":)" + jsonString(params.attemptToken) +
         R"(,"generation":)" + std::to_string(params.generation) + R"(,"expiresAt":)" +
         std::to_string(params.expiresAt) + R"(,"eventId":)" + jsonString(params.eventID) + R"(,"capability":)" +
         jsonString(params.capability) + R"(,"stunUrls":)" + stringArray(params.stunURLs) + "}";
}

std::string retireCommand(std::string_view token, std::string_view peerID, uint64_t generation) {
  return R"({"v":1,"type":"native-direct-retire-v1","token":)" + jsonString(token) + R"(,"peerId":)" + jsonString(peerID) +
         R"(,"generation":)" + std::to_string(generation) + "}";
}

std::string statusRequestCommand(std::string_view token) {
  return R"({"v":1,"type":"native-direct-status-request-v1","token":)" + jsonString(token) + "}";
}

std::string remoteSignalCommand(std::string_view token, std::string_view peerID, uint64_t generation,
                                std::string_view signal) {
  return R"({"v":1,"type":"native-direct-remote-signal-v1","token":)" + jsonString(token) + R"(,"peerId":)" +
         jsonString(peerID) + R"(,"generation":)" + std::to_string(generation) + R"(,"signal":)" + std::string(signal) +
         "}";
}

std::string scriptedPeerSignal(const StartParams& params, std::string_view endpoint, Millis ttl, std::string_view state) {
  const auto addr = UDPAddr::Parse(endpoint).value_or(UDPAddr{});
  const std::string endpoints = state == "retire" ? "" :
      R"(,"endpoints":[{"type":"host","address":)" + jsonString(addr.ip.String()) + R"(,"port":)" +
      std::to_string(addr.port) + R"(,"transport":"udp"}])";
  return R"({"v":1,"type":"native-direct-signal","state":)" + jsonString(state) + R"(,"from":)" + jsonString(params.to) +
         R"(,"to":)" + jsonString(params.from) + R"(,"fromIncarnationId":)" + jsonString(params.toIncarnation) +
         R"(,"toIncarnationId":)" + jsonString(params.fromIncarnation) + R"(,"attemptToken":"attempt-scripted")" +
         R"(,"generation":)" + std::to_string(params.generation) + R"(,"expiresAt":)" +
         std::to_string(platform::UnixMillis() + ttl.count()) +
         R"(,"eventId":"event-scripted","capability":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")" + endpoints +
         "}";
}

std::string helloCommand(std::string_view token) {
  return R"({"v":1,"type":"direct-shell-hello-v1","token":)" + jsonString(token) +
         R"(,"platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})";
}

}  // namespace orbelune::cmd::lab
