#include "cmd/orbelune-direct/session_lab_helper.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/json.h"
#include "testing/netns_socket.h"
#include "wire/capability.h"

namespace orbelune::cmd::lab {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::UDPAddr;
using Clock = std::chrono::steady_clock;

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

// The members of one JSON object; with checkOrder, in ascending byte order of
// their names, as every event is written.
Result<lineMessage> membersOf(std::string_view line, bool checkOrder) {
  auto members = platform::json::ReadObject(line);
  if (!members) return Fail(Error::New("not a JSON object: " + std::string(line)));
  lineMessage out;
  std::string previous;
  for (auto& m : *members) {
    if (checkOrder && !previous.empty() && !(previous < m.name)) {
      return Fail(Error::New("members out of order (" + previous + ", " + m.name + "): " + std::string(line)));
    }
    previous = m.name;
    out.emplace(std::move(m.name), std::move(m.raw));
  }
  return out;
}

}  // namespace

Result<size_t> stringSource::Read(std::span<char> into) {
  const size_t n = std::min(into.size(), data_.size() - at_);
  std::copy_n(data_.data() + at_, n, into.data());
  at_ += n;
  return n;
}

lineMessage event::object(std::string_view name) const {
  auto m = membersOf(raw(name), false);
  return m ? std::move(*m) : lineMessage{};
}

std::string event::summary() const {
  const std::string t = type();
  const std::string_view reason = raw("reason");
  const std::string why = reason.empty() || reason == "null" ? "" : " " + str("reason");
  if (t == kPeerStatusType) return "peer-status " + str("status") + why;
  if (t == kStatusType) return "status " + str("status") + why;
  if (t == kSignalType) return "signal " + stringValue(rawValue(object("signal"), "state"));
  if (t == kLoopbackICEType) return "loopback";
  return t;
}

startSpec startSpec::mirrored() const {
  startSpec m = *this;
  std::swap(m.from, m.to);
  std::swap(m.fromIncarnation, m.toIncarnation);
  m.attemptToken = "attempt-" + m.from;
  m.eventID = "event-" + m.from;
  m.capability.clear();
  return m;
}

std::string startCommand(std::string_view token, startSpec spec) {
  if (spec.expiresAt == 0) spec.expiresAt = platform::UnixMillis() + 60'000;
  if (spec.capability.empty()) spec.capability = wire::NewCapability().value_or("");
  return R"({"v":1,"type":"native-direct-start-v1","token":)" + jsonString(token) +
         R"(,"state":"descriptor","from":)" + jsonString(spec.from) + R"(,"to":)" + jsonString(spec.to) +
         R"(,"fromIncarnationId":)" + jsonString(spec.fromIncarnation) + R"(,"toIncarnationId":)" +
         jsonString(spec.toIncarnation) + R"(,"attemptToken":)" + jsonString(spec.attemptToken) +
         R"(,"generation":)" + std::to_string(spec.generation) + R"(,"expiresAt":)" +
         std::to_string(spec.expiresAt) + R"(,"eventId":)" + jsonString(spec.eventID) + R"(,"capability":)" +
         jsonString(spec.capability) + R"(,"stunUrls":)" + stringArray(spec.stunURLs) + "}";
}

std::string retireCommand(std::string_view token, std::string_view peerID, uint64_t generation) {
  return R"({"v":1,"type":"native-direct-retire-v1","token":)" + jsonString(token) + R"(,"peerId":)" + jsonString(peerID) +
         R"(,"generation":)" + std::to_string(generation) + "}";
}

std::string remoteSignalCommand(std::string_view token, std::string_view peerID, uint64_t generation,
                                std::string_view signal) {
  return R"({"v":1,"type":"native-direct-remote-signal-v1","token":)" + jsonString(token) + R"(,"peerId":)" +
         jsonString(peerID) + R"(,"generation":)" + std::to_string(generation) + R"(,"signal":)" + std::string(signal) +
         "}";
}

std::string scriptedPeerSignal(const startSpec& spec, std::string_view endpoint, Millis ttl, std::string_view state) {
  const auto addr = UDPAddr::Parse(endpoint).value_or(UDPAddr{});
  const std::string endpoints = state == "retire" ? "" :
      R"(,"endpoints":[{"type":"host","address":)" + jsonString(addr.ip.String()) + R"(,"port":)" +
      std::to_string(addr.port) + R"(,"transport":"udp"}])";
  return R"({"v":1,"type":"native-direct-signal","state":)" + jsonString(state) + R"(,"from":)" + jsonString(spec.to) +
         R"(,"to":)" + jsonString(spec.from) + R"(,"fromIncarnationId":)" + jsonString(spec.toIncarnation) +
         R"(,"toIncarnationId":)" + jsonString(spec.fromIncarnation) + R"(,"attemptToken":"attempt-scripted")" +
         R"(,"generation":)" + std::to_string(spec.generation) + R"(,"expiresAt":)" +
         std::to_string(platform::UnixMillis() + ttl.count()) +
         R"(,"eventId":"event-scripted","capability":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")" + endpoints +
         "}";
}

Result<std::unique_ptr<engineHost>> engineHost::Start(const testing::Netns& ns, std::string token) {
  testing::EngineProcess::Options options;
  options.prefix = {"ip", "netns", "exec", ns.Name()};
  options.env = testing::EngineProcess::GateEnv();
  // A sanitizer build of the engine reports as the test run asks, with one
  // exception: the UPnP client library parses HTTP headers with strtol on a
  // buffer that holds no NUL, which strict string checks take for an
  // overflow although the call stops at the header's line end.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string entry = std::string(name) + "=" + value;
    if (std::string_view(name) == "ASAN_OPTIONS") entry += ":strict_string_checks=0";
    options.env.push_back(std::move(entry));
  }
  auto process = testing::EngineProcess::Start(std::move(options));
  if (!process) return Fail(process.error());
  std::unique_ptr<engineHost> host(new engineHost());
  host->token_ = std::move(token);
  host->process_ = std::move(*process);
  const std::string hello = R"({"v":1,"type":"direct-shell-hello-v1","token":)" + jsonString(host->token_) +
                            R"(,"platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})";
  if (auto st = host->send(hello); !st) return Fail(st.error());
  auto ack = host->next(Millis(10'000));
  if (!ack) return Fail(ack.error());
  if (ack->type() != kHelloAckType) return Fail(Error::New("no hello acknowledgement: " + ack->line));
  host->history_.clear();
  return host;
}

Status engineHost::send(std::string_view line) { return process_->WriteLine(line); }

Result<event> engineHost::next(Millis timeout) {
  auto line = process_->ReadLine(timeout);
  if (!line) return Fail(line.error());
  auto members = membersOf(*line, true);
  if (!members) return Fail(members.error());
  consumed_ += line->size() + 1;
  event e{*line, std::move(*members)};
  if (e.raw("v") != "1") return Fail(Error::New("\"v\" is not the integer 1: " + e.line));
  if (e.str("token") != token_) return Fail(Error::New("event without the control token: " + e.line));
  history_.push_back(e);
  return e;
}

Result<event> engineHost::waitFor(std::string_view prefix, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error::New("no \"" + std::string(prefix) + "\" event in time"));
    auto e = next(left);
    if (!e) return Fail(Error::Wrap("waiting for \"" + std::string(prefix) + "\": %w", e.error()));
    if (e->summary().starts_with(prefix)) return e;
  }
}

std::vector<std::string> engineHost::summaries() const {
  std::vector<std::string> out;
  for (const auto& e : history_) out.push_back(e.summary());
  return out;
}

testing::EngineProcess::Outcome engineHost::finish(Millis timeout) {
  auto o = process_->Finish(timeout);
  o.out.erase(0, std::min(consumed_, o.out.size()));
  return o;
}

Result<std::unique_ptr<twoHostLab>> twoHostLab::Create() {
  std::unique_ptr<twoHostLab> lab(new twoHostLab());
  auto a = testing::Netns::Create("ses");
  if (!a) return Fail(a.error());
  lab->a_ = std::move(*a);
  auto b = testing::Netns::Create("ses");
  if (!b) return Fail(b.error());
  lab->b_ = std::move(*b);
  if (auto st = testing::AddVethPair(*lab->a_, "va", *lab->b_, "vb"); !st) return Fail(st.error());
  if (auto st = lab->a_->AddAddress("va", std::string(kAddressA) + "/24"); !st) return Fail(st.error());
  if (auto st = lab->b_->AddAddress("vb", std::string(kAddressB) + "/24"); !st) return Fail(st.error());
  auto stunA = StartSTUN(*lab->a_, {.replies = {testing::STUNReply::kSuccess}, .mapped = std::nullopt, .listen = *UDPAddr::Parse(std::string(kAddressA) + ":3478")});
  if (!stunA) return Fail(stunA.error());
  lab->stunA_ = std::move(*stunA);
  auto stunB = StartSTUN(*lab->b_, {.replies = {testing::STUNReply::kSuccess}, .mapped = std::nullopt, .listen = *UDPAddr::Parse(std::string(kAddressB) + ":3478")});
  if (!stunB) return Fail(stunB.error());
  lab->stunB_ = std::move(*stunB);
  auto silent = StartSTUN(*lab->a_, {.replies = {}, .mapped = std::nullopt, .listen = *UDPAddr::Parse("192.0.2.1:3480")});
  if (!silent) return Fail(silent.error());
  lab->silent_ = std::move(*silent);
  return lab;
}

Result<std::unique_ptr<testing::STUNResponder>> twoHostLab::StartSTUN(const testing::Netns& ns,
                                                                    testing::STUNResponderOptions options) {
  Result<std::unique_ptr<testing::STUNResponder>> out = Fail(Error::New("STUN server not started"));
  if (auto st = testing::RunInNetns(ns, [&] { out = testing::STUNResponder::Start(std::move(options)); }); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::chrono::nanoseconds> connectPair(engineHost& a, const startSpec& specA, engineHost& b,
                                             const startSpec& specB, relayTiming timing, Millis timeout) {
  auto signalA = a.waitFor("signal descriptor", timeout);
  if (!signalA) return Fail(signalA.error());
  auto signalB = b.waitFor("signal descriptor", timeout);
  if (!signalB) return Fail(signalB.error());
  // A's descriptor goes to B as a remote signal from A, and back.
  const std::string toB = remoteSignalCommand(b.token(), specA.from, specA.generation, signalA->raw("signal"));
  const std::string toA = remoteSignalCommand(a.token(), specB.from, specB.generation, signalB->raw("signal"));
  const auto start = Clock::now();
  const auto atB = start + timing.delayA, atA = start + timing.delayB;
  const bool bFirst = atB <= atA;
  std::this_thread::sleep_until(std::min(atA, atB));
  if (auto st = (bFirst ? b : a).send(bFirst ? toB : toA); !st) return Fail(st.error());
  std::this_thread::sleep_until(std::max(atA, atB));
  if (auto st = (bFirst ? a : b).send(bFirst ? toA : toB); !st) return Fail(st.error());
  const auto delivered = Clock::now();

  // Both sides are read in turn, so neither waits behind the other.
  bool doneA = false, doneB = false;
  auto lastConnected = delivered;
  const auto deadline = delivered + timeout;
  while (!(doneA && doneB)) {
    if (Clock::now() >= deadline) return Fail(Error::New("the pair did not connect in time"));
    for (auto [host, done] : {std::pair{&a, &doneA}, std::pair{&b, &doneB}}) {
      if (*done) continue;
      auto e = host->next(Millis(1));
      if (!e) continue;
      const std::string s = e->summary();
      if (s.starts_with("status unavailable")) return Fail(Error::New("a side failed: " + e->line));
      if (s == "status connected") {
        *done = true;
        lastConnected = Clock::now();
      }
    }
  }
  return lastConnected - delivered;
}

Result<relayClient> openRelay(const testing::Netns& ns, const event& loopback) {
  const lineMessage credentials = loopback.object("credentials");
  const lineMessage remote = loopback.object("selectedRemoteEndpoint");
  const auto server = UDPAddr::Parse(stringValue(rawValue(credentials, "address")) + ":" +
                                     std::string(rawValue(credentials, "port")));
  const auto peerIP = platform::IPAddr::Parse(stringValue(rawValue(remote, "address")));
  const auto peerPort = uint64Value(rawValue(remote, "port"));
  if (!server || !peerIP || !peerPort) return Fail(Error::New("unreadable loopback event: " + loopback.line));
  auto conn = testing::BindUDPInNetns(ns, UDPAddr{server->ip, 0}, server->ip.Is4() ? platform::BindFamily::kIPv4
                                                                                  : platform::BindFamily::kIPv6Only);
  if (!conn) return Fail(conn.error());
  relayClient out;
  out.peer = UDPAddr{*peerIP, static_cast<uint16_t>(*peerPort)};
  out.client = std::make_unique<testing::TurnClient>(std::shared_ptr<platform::PacketConn>(std::move(*conn)), *server,
                                                     stringValue(rawValue(credentials, "username")),
                                                     stringValue(rawValue(credentials, "password")));
  auto relayed = out.client->Allocate();
  if (!relayed) return Fail(Error::Wrap("allocate: %w", relayed.error()));
  out.relayed = *relayed;
  auto permission = out.client->CreatePermission(out.peer);
  if (!permission) return Fail(Error::Wrap("create permission: %w", permission.error()));
  if (!permission->isSuccess()) return Fail(Error::New("permission refused: " + std::to_string(permission->code)));
  return out;
}

}  // namespace orbelune::cmd::lab
