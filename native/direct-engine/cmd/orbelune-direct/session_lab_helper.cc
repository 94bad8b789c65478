/*
 * Runs engine processes in separate network namespaces and plays the host's side of their JSON
 * line protocol for tests. Commands are built as text and leave through engineHost::send; answers
 * come back through engineHost::next, which checks each line and appends it to a history that
 * later steps index by position. A pair is brought up in a fixed order: hello, start commands,
 * descriptors read from both sides, descriptors swapped as remote signals, both sides connected.
 * After that, openRelay turns a loopback event into a TURN client, and the echo and datagram
 * helpers send traffic through two such clients. watchedSocket and flood add outside traffic from
 * threads of their own, which stop() joins.
 */
#include "cmd/orbelune-direct/session_lab_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/json_reader.h"
#include "platform/random.h"
#include "testing/netns_socket.h"
#include "wire/capability.h"
#include "wire/probe.h"

namespace orbelune::cmd::lab {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::UDPAddr;
using Clock = std::chrono::steady_clock;

namespace {

// Quotes and escapes s as a JSON string literal. Text that cannot be encoded becomes the empty
// literal, so the command around it still parses.
std::string jsonString(std::string_view s) {
  auto text = platform::json::Encode(platform::json::Value::String(std::string(s)));
  return text ? *text : "\"\"";
}

// Items a and b give ["a","b"], and no items give [].
std::string stringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

// The members of one JSON object; with checkOrder, in ascending byte order of
// their names, as every event is written.
Result<LineMessage> membersOf(std::string_view line, bool checkOrder) {
  auto members = platform::json::ReadObject(line);
  if (!members) return Fail(Error::New("not a JSON object: " + std::string(line)));
  std::string previous;
  for (const auto& m : *members) {
    // The comparison is strict, so a repeated name fails as well as a descending one. The first
    // member has nothing before it and passes.
    if (checkOrder && !previous.empty() && !(previous < m.name)) {
      return Fail(Error::New("members out of order (" + previous + ", " + m.name + "): " + std::string(line)));
    }
    previous = m.name;
  }
  return LineMessage(std::move(*members));
}

}  // namespace

// Hands out the next piece of the text and moves at_ past it. Ten bytes read into a four-byte
// buffer come as 4, 4, 2 and then 0, which marks the end. at_ never passes data_.size(), so the
// subtraction cannot wrap.
Result<size_t> stringSource::Read(std::span<char> into) {
  const size_t n = std::min(into.size(), data_.size() - at_);
  std::copy_n(data_.data() + at_, n, into.data());
  at_ += n;
  return n;
}

// The order check is off here because only the outer event line is held to it. A member that is
// absent or not an object gives an empty message, in which later lookups find nothing.
LineMessage event::object(std::string_view name) const {
  auto m = membersOf(raw(name), false);
  return m ? std::move(*m) : LineMessage();
}

std::vector<wire::Endpoint> event::signalEndpoints() const {
  std::vector<wire::Endpoint> out;
  // The message returned by object() lives until the end of this statement, so a view into it
  // holds while ReadArray parses. A missing or malformed list ends in an empty result, not an
  // error.
  auto raws = platform::json::ReadArray(rawValue(object("signal"), "endpoints"));
  if (!raws) return out;
  for (const std::string& raw : *raws) {
    wire::Endpoint ep;
    // An entry that does not decode is left out and the rest are kept, so the result can be
    // shorter than the list in the event.
    if (ep.UnmarshalJSON(raw)) out.push_back(std::move(ep));
  }
  return out;
}

// Joins a short word for the type with the member that tells such events apart. A status event
// with status "unavailable" and reason "x" becomes "status unavailable x"; a type not listed here
// gives its own name. waitFor matches prefixes of this text and connectPublished compares it
// whole, so a change of wording changes what they accept.
std::string event::summary() const {
  const std::string t = type();
  const std::string_view reason = raw("reason");
  // raw() keeps the JSON text, so a bare null is told apart from the string "null", which still
  // has its quotes. Without a reason no trailing space is added, and "status connected" can be
  // compared exactly.
  const std::string why = reason.empty() || reason == "null" ? "" : " " + str("reason");
  if (t == kPeerStatusType) return "peer-status " + str("status") + why;
  if (t == kStatusType) return "status " + str("status") + why;
  if (t == kSignalType) return "signal " + stringValue(rawValue(object("signal"), "state"));
  if (t == kLoopbackICEType) return "loopback";
  return t;
}

// Generation, expiry and STUN URLs carry over unchanged, so a caller whose peer needs another STUN
// server must set it afterwards. With the defaults the result goes from bob to alice.
startParams startParams::mirrored() const {
  startParams m = *this;
  std::swap(m.from, m.to);
  std::swap(m.fromIncarnation, m.toIncarnation);
  // m.from already holds the swapped name here, so the defaults give "attempt-bob" and, below,
  // "event-bob".
  m.attemptToken = "attempt-" + m.from;
  m.eventID = "event-" + m.from;
  // Left empty so that startCommand draws a separate capability for the peer instead of repeating
  // this side's.
  m.capability.clear();
  return m;
}

// Takes params by value: the expiry and capability filled in below go into the command only, and
// the caller's struct keeps its 0 and its empty string. Two commands built from the same struct
// therefore each get their own values.
std::string startCommand(std::string_view token, startParams params) {
  if (params.expiresAt == 0) params.expiresAt = platform::UnixMillis() + 60'000;
  if (params.capability.empty()) params.capability = wire::NewCapability().value_or("");
  // Strings go through jsonString, while generation and expiresAt are written bare because they
  // are JSON integers.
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

// signal is inserted as it stands, without quoting, so it must already be a complete JSON value.
// connectPublished passes the raw "signal" member of an event, which reaches the other engine
// unaltered.
std::string remoteSignalCommand(std::string_view token, std::string_view peerID, uint64_t generation,
                                std::string_view signal) {
  return R"({"v":1,"type":"native-direct-remote-signal-v1","token":)" + jsonString(token) + R"(,"peerId":)" +
         jsonString(peerID) + R"(,"generation":)" + std::to_string(generation) + R"(,"signal":)" + std::string(signal) +
         "}";
}

// The identities are reversed because the signal speaks for the peer: params.to becomes "from",
// and the incarnations follow. The generation stays that of params, while the attempt token and
// event id are fixed texts.
std::string scriptedPeerSignal(const startParams& params, std::string_view endpoint, Millis ttl, std::string_view state) {
  const auto addr = UDPAddr::Parse(endpoint).value_or(UDPAddr{});
  // In state "retire" the endpoints member is left out altogether, not sent as an empty list; any
  // other state lists the one host endpoint.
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

Result<std::unique_ptr<engineHost>> engineHost::Start(const testing::Netns& ns, std::string token) {
  testing::EngineProcess::Options options;
  // The engine is launched through "ip netns exec", so the whole process lives in the namespace
  // while its standard streams stay with the test.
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
    // Appended at the end, where it overrides an earlier setting of the same flag. A value of
    // "a=1" becomes "a=1:strict_string_checks=0".
    if (std::string_view(name) == "ASAN_OPTIONS") entry += ":strict_string_checks=0";
    options.env.push_back(std::move(entry));
  }
  auto process = testing::EngineProcess::Start(std::move(options));
  if (!process) return Fail(process.error());
  std::unique_ptr<engineHost> host(new engineHost());
  // Set before the hello because both the command and the check in next() use it. An
  // acknowledgement read without it would be rejected as carrying the wrong token.
  host->token_ = std::move(token);
  host->process_ = std::move(*process);
  const std::string hello = R"({"v":1,"type":"direct-shell-hello-v1","token":)" + jsonString(host->token_) +
                            R"(,"platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})";
  if (auto st = host->send(hello); !st) return Fail(st.error());
  auto ack = host->next(Millis(10'000));
  if (!ack) return Fail(ack.error());
  if (ack->type() != kHelloAckType) return Fail(Error::New("no hello acknowledgement: " + ack->line));
  // Drops the acknowledgement so that index 0 is the first event after the hello; connectOnce
  // picks events by such positions. consumed_ is not reset, since the acknowledgement's bytes
  // remain part of the process output that finish() trims.
  host->history_.clear();
  return host;
}

Status engineHost::send(std::string_view line) { return process_->WriteLine(line); }

// Events enter the history only after passing the order, version and token checks. waitFor and the
// polling loop in connectPublished both read through here, so the history holds the accepted
// events in the order they were read.
Result<event> engineHost::next(Millis timeout) {
  auto line = process_->ReadLine(timeout);
  if (!line) return Fail(line.error());
  auto members = membersOf(*line, true);
  if (!members) return Fail(members.error());
  // The extra one is the newline that ended the line: a line of 40 characters advances the count
  // by 41. finish() cuts this many bytes off the front of the collected output.
  consumed_ += line->size() + 1;
  event e{*line, std::move(*members)};
  if (e.raw("v") != "1") return Fail(Error::New("\"v\" is not the integer 1: " + e.line));
  if (e.str("token") != token_) return Fail(Error::New("event without the control token: " + e.line));
  history_.push_back(e);
  return e;
}

// One deadline covers the whole wait, and each read gets only what is left of it, so a stream of
// other events cannot prolong it. Only events read from now on are considered; a match already in
// the history is not found.
Result<event> engineHost::waitFor(std::string_view prefix, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The cast drops fractions of a millisecond, so a remainder below 1 ms counts as time over.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error::New("no \"" + std::string(prefix) + "\" event in time"));
    auto e = next(left);
    if (!e) return Fail(Error::Wrap("waiting for \"" + std::string(prefix) + "\": %w", e.error()));
    // The match is anchored at the start, so "status" does not accept a "peer-status" event.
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
  // The bound keeps the cut within the text when the collected output is shorter than the count.
  o.out.erase(0, std::min(consumed_, o.out.size()));
  return o;
}

// The steps build on each other: the veth pair needs both namespaces, the addresses need its ends,
// and the servers bind to those addresses. Each finished piece moves into lab at once, so an early
// return destroys what was made up to then.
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
  // With no replies listed the server takes requests and stays silent. It shares host A's address
  // with the answering server and differs only in its port, 3480 instead of 3478.
  auto silent = StartSTUN(*lab->a_, {.replies = {}, .mapped = std::nullopt, .listen = *UDPAddr::Parse("192.0.2.1:3480")});
  if (!silent) return Fail(silent.error());
  lab->silent_ = std::move(*silent);
  return lab;
}

Result<std::unique_ptr<testing::STUNResponder>> twoHostLab::StartSTUN(const testing::Netns& ns,
                                                                    testing::STUNResponderOptions options) {
  // Holds a failure until the lambda below replaces it with the real outcome.
  Result<std::unique_ptr<testing::STUNResponder>> out = Fail(Error::New("STUN server not started"));
  // On Linux a socket belongs to the namespace its thread is in when it is created, so the
  // responder has to be started from inside ns.
  if (auto st = testing::RunInNetns(ns, [&] { out = testing::STUNResponder::Start(std::move(options)); }); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<enginePair> startPair(std::string tokenA, std::string tokenB, startParams paramsA) {
  enginePair p;
  auto net = twoHostLab::Create();
  if (!net) return Fail(net.error());
  p.net = std::move(*net);
  auto a = engineHost::Start(p.net->A(), std::move(tokenA));
  if (!a) return Fail(a.error());
  auto b = engineHost::Start(p.net->B(), std::move(tokenB));
  if (!b) return Fail(b.error());
  // The engines go into members declared after net, so they are destroyed before the namespaces
  // they run in.
  p.a = std::move(*a);
  p.b = std::move(*b);
  p.paramsA = std::move(paramsA);
  p.paramsB = p.paramsA.mirrored();
  // The mirror still carries A's STUN URLs. B asks the server on its own address instead.
  p.paramsB.stunURLs = {std::string("stun:") + twoHostLab::kAddressB + ":3478"};
  if (auto st = p.a->send(startCommand(p.a->token(), p.paramsA)); !st) return Fail(st.error());
  if (auto st = p.b->send(startCommand(p.b->token(), p.paramsB)); !st) return Fail(st.error());
  return p;
}

Result<std::chrono::nanoseconds> connectPair(engineHost& a, const startParams& paramsA, engineHost& b,
                                             const startParams& paramsB, relayTiming timing, Millis timeout) {
  // Both descriptors are read before either is relayed. The two waits run one after the other and
  // each has the full timeout, as does the connecting phase that follows, so the call can take
  // longer than one timeout.
  auto signalA = a.waitFor("signal descriptor", timeout);
  if (!signalA) return Fail(signalA.error());
  auto signalB = b.waitFor("signal descriptor", timeout);
  if (!signalB) return Fail(signalB.error());
  return connectPublished(a, paramsA, *signalA, b, paramsB, *signalB, timing, timeout);
}

Result<std::chrono::nanoseconds> connectPublished(engineHost& a, const startParams& paramsA, const event& signalA,
                                                  engineHost& b, const startParams& paramsB, const event& signalB,
                                                  relayTiming timing, Millis timeout) {
  // A's descriptor goes to B as a remote signal from A, and back.
  const std::string toB = remoteSignalCommand(b.token(), paramsA.from, paramsA.generation, signalA.raw("signal"));
  const std::string toA = remoteSignalCommand(a.token(), paramsB.from, paramsB.generation, signalB.raw("signal"));
  const auto start = Clock::now();
  // The delays cross over: delayA sets when B receives, delayB when A does. With delayA 0 and
  // delayB 200 ms, B gets its signal at once and A 200 ms later. Equal delays serve B first.
  const auto atB = start + timing.delayA, atA = start + timing.delayB;
  const bool bFirst = atB <= atA;
  std::this_thread::sleep_until(std::min(atA, atB));
  if (auto st = (bFirst ? b : a).send(bFirst ? toB : toA); !st) return Fail(st.error());
  std::this_thread::sleep_until(std::max(atA, atB));
  if (auto st = (bFirst ? a : b).send(bFirst ? toA : toB); !st) return Fail(st.error());
  // The measured time and the deadline both start here, after the later send, so the relay delays
  // count towards neither.
  const auto delivered = Clock::now();

  // Both sides are read in turn, so neither waits behind the other.
  bool doneA = false, doneB = false;
  auto lastConnected = delivered;
  const auto deadline = delivered + timeout;
  while (!(doneA && doneB)) {
    if (Clock::now() >= deadline) return Fail(Error::New("the pair did not connect in time"));
    for (auto [host, done] : {std::pair{&a, &doneA}, std::pair{&b, &doneB}}) {
      // A side that has connected is not read any further; whatever it writes later stays for the
      // test to read.
      if (*done) continue;
      auto e = host->next(Millis(1));
      if (!e) continue;
      const std::string s = e->summary();
      // The prefix takes in every reason. A "peer-status unavailable" event does not match it and
      // does not end the wait.
      if (s.starts_with("status unavailable")) return Fail(Error::New("a side failed: " + e->line));
      if (s == "status connected") {
        *done = true;
        // Overwritten by each side as it connects, so it ends as the time of the second one.
        lastConnected = Clock::now();
      }
    }
  }
  return lastConnected - delivered;
}

void expectCleanExit(const testing::EngineProcess::Outcome& o) {
  EXPECT_TRUE(o.exited) << "the engine did not exit in time";
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.err, "") << "the engine wrote to standard error";
}

std::string holdings::text() const {
  return std::to_string(files) + " fds, " + std::to_string(threads) + " threads, " + std::to_string(rssKiB) +
         " KiB RSS";
}

holdings holdingsOf(const testing::EngineProcess& p) {
  return {p.OpenFileCount().value_or(-1), p.ThreadCount().value_or(-1), p.ResidentKiB().value_or(-1)};
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  (void)platform::RandomBytes(out);
  return out;
}

std::string gatewayLabSTUN() { return std::string("stun:") + testing::GatewayLab::kInternetAddress + ":3478"; }

// Returns after both hellos and before any session, which lets connectOnce measure engine A's
// holdings in between. startSessions must follow.
Result<gatewayPair> gatewayPair::Start(const testing::GatewayLab& gateway, std::string tokenA, std::string tokenB) {
  gatewayPair pair;
  auto a = engineHost::Start(gateway.Client(), std::move(tokenA));
  if (!a) return Fail(a.error());
  pair.a = std::move(*a);
  auto b = engineHost::Start(gateway.Internet(), std::move(tokenB));
  if (!b) return Fail(b.error());
  pair.b = std::move(*b);
  return pair;
}

Status gatewayPair::startSessions(startParams params) {
  // Replaced before the copies are made, so the mirrored parameters ask the lab's server too.
  params.stunURLs = {gatewayLabSTUN()};
  paramsA = params;
  paramsB = params.mirrored();
  if (auto st = a->send(startCommand(a->token(), paramsA)); !st) return st;
  return b->send(startCommand(b->token(), paramsB));
}

// Follows the order TURN demands: an allocation first, then a permission on it for the selected
// peer, without which the relay would not pass that peer's data. The socket is bound to the
// server's own address with port 0, so the kernel picks a free port.
Result<relayClient> openRelay(const testing::Netns& ns, const event& loopback) {
  const LineMessage credentials = loopback.object("credentials");
  const LineMessage remote = loopback.object("selectedRemoteEndpoint");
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
  // An answer that arrived can still be a refusal, so its code is checked apart from the transport
  // error above.
  if (!permission->isSuccess()) return Fail(Error::New("permission refused: " + std::to_string(permission->code)));
  return out;
}

Result<std::unique_ptr<watchedSocket>> watchedSocket::Bind(const testing::Netns& ns, const UDPAddr& addr, Seen seen) {
  auto socket = testing::BindUDPInNetns(ns, addr, addr.ip.Is4() ? platform::BindFamily::kIPv4
                                                                 : platform::BindFamily::kIPv6Only);
  if (!socket) return Fail(socket.error());
  std::unique_ptr<watchedSocket> w(new watchedSocket(std::move(*socket), std::move(seen)));
  // The thread keeps a plain pointer to the heap object, which stays put when the unique_ptr is
  // moved. The destructor joins the thread before the members it uses go away.
  w->reader_ = std::thread([self = w.get()] { self->read(); });
  return w;
}

// Can be called again, as the destructor does: a joined thread is no longer joinable. The wait is
// normally at most one 50 ms read plus a running call of seen_, so seen_ must not call stop()
// itself.
void watchedSocket::stop() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

void watchedSocket::read() {
  std::vector<uint8_t> buf(65536);
  while (!stopping_) {
    // Short reads, so that stop() is seen soon.
    (void)socket_->SetReadDeadline(platform::MonoClock::now() + Millis(50));
    auto got = socket_->ReadFrom(buf);
    // A timeout or a failed read just leads back to the stop check. The span points into the
    // reused buffer, so seen_ must copy what it wants to keep; it runs on this reader thread and
    // must guard state it shares with the test.
    if (got) seen_(std::span<const uint8_t>(buf.data(), got->n), got->source);
  }
}

// Sending begins within the constructor. The sockets are held as plain pointers and must outlive
// the flood.
flood::flood(std::vector<floodSender> senders, std::vector<floodKind> kinds, uint32_t maxRounds,
             std::chrono::microseconds pace)
    : senders_(std::move(senders)), kinds_(std::move(kinds)), maxRounds_(maxRounds), pace_(pace) {
  thread_ = std::thread([this] { run(); });
}

void flood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

long flood::total() const {
  long n = 0;
  for (const auto& [kind, count] : sent_) n += count;
  return n;
}

std::string flood::describe() const {
  std::string out = std::to_string(total()) + " datagrams in " + std::to_string(rounds_) + " rounds from " +
                    std::to_string(senders_.size()) + " sockets:";
  for (const auto& [kind, count] : sent_) out += " " + kind + " " + std::to_string(count) + ";";
  return out;
}

// Each round picks one sender in turn and sends the kinds that are due. It ends by itself after
// maxRounds_, or early when stop() sets the flag, which is looked at between rounds and not within
// one.
void flood::run() {
  std::mt19937 rng(20240611);
  for (uint32_t round = 0; round < maxRounds_ && !stopping_; ++round) {
    // Keeps the remainder on the next line from dividing by zero.
    if (senders_.empty()) break;
    // rng is passed by reference, so draws continue from kind to kind and round to round, and the
    // fixed seed makes the sequence repeatable.
    const floodRound r{round, round % senders_.size(), rng};
    const floodSender& from = senders_[r.sender];
    for (const floodKind& kind : kinds_) {
      // A kind with every 3 goes out in rounds 0, 3 and 6, and round 0 sends all kinds. every must
      // not be 0, since the remainder would be undefined.
      if (round % kind.every != 0) continue;
      for (const auto& datagram : kind.make(r)) {
        // Only accepted sends are counted. A kind of which nothing was sent has no entry and does
        // not appear in describe().
        if (from.socket->send(datagram, from.to)) ++sent_[kind.name];
      }
    }
    rounds_ = round + 1;
    // The pause comes on top of the time spent sending, so pace_ is the shortest distance between
    // rounds, not an exact period.
    std::this_thread::sleep_for(pace_);
  }
  finished_ = true;
}

// Handles one message at a time: it goes out from one client, is awaited at the echoer, sent back
// from there and awaited at the first. A loss on either leg makes the whole round trip start
// again.
echoTally echoLoad(relayClient& from, relayClient& echoer, std::string_view tag, int count, int attempts) {
  echoTally tally;
  // A late copy of an earlier message is one of ours; anything else, or
  // anything from another address than the other side's relay, is foreign.
  auto ours = [tag](const testing::TurnReceived& got, const relayClient& sender) {
    return got.peer == sender.relayed && std::string_view(reinterpret_cast<const char*>(got.data.data()),
                                                          got.data.size()).starts_with(tag);
  };
  // Reads at `at` until `want` arrives (true), or the second is over.
  auto await = [&](relayClient& at, const relayClient& sender, const std::vector<uint8_t>& want) {
    const auto deadline = Clock::now() + Millis(1000);
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      auto got = at.client->Receive(left);
      if (!got) return false;
      // A foreign datagram is counted but does not end the wait. One of ours that is not the
      // wanted message, such as a late copy, is passed over without counting.
      if (!ours(*got, sender)) {
        ++tally.foreign;
        continue;
      }
      if (got->data == want) return true;
    }
  };
  for (int i = 0; i < count; ++i) {
    const std::string text = std::string(tag) + " #" + std::to_string(i);
    const std::vector<uint8_t> data(text.begin(), text.end());
    // With attempts 5 a message is sent at most five times and adds at most 4 to resent. A failed
    // send uses up an attempt too, and a message that never returns simply leaves echoed below
    // count.
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) ++tally.resent;
      if (!from.client->SendIndication(from.peer, data)) continue;
      if (!await(echoer, from, data)) continue;
      if (!echoer.client->SendIndication(echoer.peer, data)) continue;
      if (await(from, echoer, data)) {
        ++tally.echoed;
        break;
      }
    }
  }
  return tally;
}

// A second call in the same test replaces the values of the first, since the keys are the same.
void recordFault(const std::string& sent, const std::string& held) {
  ::testing::Test::RecordProperty("sent", sent);
  ::testing::Test::RecordProperty("held", held);
}

// The first host endpoint decides. ADD_FAILURE does not stop the test, so callers go on with port
// 0.
uint16_t sessionPort(const event& signal) {
  for (const auto& ep : signal.signalEndpoints()) {
    if (ep.Type == wire::kEndpointHost) return ep.Port;
  }
  ADD_FAILURE() << "no host candidate: " << signal.line;
  return 0;
}

// An absent or unreadable port gives 0, which expectSessionReleased takes as no relay to check.
uint16_t loopbackPort(const event& loopback) {
  return static_cast<uint16_t>(uint64Value(rawValue(loopback.object("credentials"), "port")).value_or(0));
}

std::set<uint16_t> forwardedLocalPorts(const testing::GatewayLab& gateway) {
  std::set<uint16_t> out;
  auto forwards = gateway.UDPForwards();
  EXPECT_TRUE(forwards.has_value()) << forwards.error().Message();
  if (!forwards) return out;
  for (const auto& [external, internal] : *forwards) {
    // Reads the digits after the last colon, so text ending in ":40000" gives 40000 whatever
    // colons the address before it holds.
    out.insert(static_cast<uint16_t>(std::strtoul(internal.c_str() + internal.rfind(':') + 1, nullptr, 10)));
  }
  return out;
}

void expectSessionReleased(const testing::GatewayLab& gateway, uint16_t sessionPort, uint16_t loopbackPort) {
  EXPECT_FALSE(forwardedLocalPorts(gateway).contains(sessionPort)) << "the gateway still forwards to the session";
  EXPECT_FALSE(gateway.Client().UDPPortBound(sessionPort)) << "the session's socket is still open";
  if (loopbackPort != 0) {
    EXPECT_FALSE(gateway.Client().UDPPortBound(loopbackPort)) << "the loopback relay still listens";
  }
}

// The status answer serves as a marker: once it has been read, the events that came before it are
// in the history.
std::vector<std::string> drainToStatus(engineHost& host) {
  const size_t from = host.history().size();
  EXPECT_TRUE(host.send(statusRequestCommand(host.token())).has_value());
  auto answer = host.waitFor("status attested", Millis(20'000));
  EXPECT_TRUE(answer.has_value()) << answer.error().Message();
  std::vector<std::string> read;
  // Starts at the first event read by this call and stops short of the last, which is the answer.
  // With 8 events before, three read on the way and then the answer, the history holds 12 and
  // indexes 8 to 10 are returned.
  for (size_t i = from; i + 1 < host.history().size(); ++i) read.push_back(host.history()[i].summary());
  return read;
}

Status relayDatagram(relayClient& from, relayClient& to, const std::string& text) {
  const std::vector<uint8_t> data(text.begin(), text.end());
  if (auto st = from.client->SendIndication(from.peer, data); !st) return st;
  const auto deadline = Clock::now() + Millis(5000);
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // The remaining time is held at zero or more, so Receive never gets a negative wait. The loop
    // has no time check of its own and relies on Receive failing once the time is up.
    auto got = to.client->Receive(std::max(left, Millis(0)));
    if (!got) return Fail(Error::Wrap("\"" + text + "\" did not cross: %w", got.error()));
    // The peer's probe train may still have probes and replies on their
    // way when the relay takes over its socket; the relay delivers what the
    // peer sends, and a host's stack drops what it cannot read.
    if (wire::DecodeProbe(got->data, platform::UnixMillis())) continue;
    if (std::string(got->data.begin(), got->data.end()) == text) return platform::Ok();
    // Apart from probes, the first datagram decides: a different text is an error, not something
    // to skip.
    return Fail(Error::New("instead of \"" + text + "\", " + std::to_string(got->data.size()) + " bytes from " +
                           got->peer.String() + " arrived"));
  }
}

namespace {

Result<connectedGatewayPair> connectOnce(const testing::GatewayLab& gateway, std::string tokenA, std::string tokenB,
                                         startParams paramsA) {
  auto pair = gatewayPair::Start(gateway, std::move(tokenA), std::move(tokenB));
  if (!pair) return Fail(pair.error());
  connectedGatewayPair c;
  c.pair = std::move(*pair);
  // Taken after the hello and before the first session, as a baseline for later comparison.
  c.beforeA = holdingsOf(c.pair.a->process());
  if (auto st = c.pair.startSessions(std::move(paramsA)); !st) return Fail(st.error());
  auto took = connectPair(*c.pair.a, c.pair.paramsA, *c.pair.b, c.pair.paramsB, {}, Millis(30'000));
  // Only this failure carries the gateway daemon's log, since the mapping and the path to the peer
  // run through the gateway.
  if (!took) return Fail(Error::New(took.error().Message() + "\ngateway log:\n" + gateway.DaemonLog()));
  // A's events so far: probing twice, signal, probing, selected signal,
  // loopback, connected twice.
  c.signalA = c.pair.a->history()[2];
  // These positions hold only while the history starts after the hello and lists every event
  // since. Reading further events does not shift them, but a new event ahead of the loopback one
  // would.
  c.loopbackA = c.pair.a->history()[5];
  auto relayA = openRelay(gateway.Client(), c.loopbackA);
  if (!relayA) return Fail(relayA.error());
  auto relayB = openRelay(gateway.Internet(), c.pair.b->history()[5]);
  if (!relayB) return Fail(relayB.error());
  c.relayA = std::move(*relayA);
  c.relayB = std::move(*relayB);
  // One datagram each way shows that both allocations and both permissions work before the pair is
  // handed to a test.
  if (auto st = relayDatagram(c.relayA, c.relayB, "from A"); !st) return Fail(st.error());
  if (auto st = relayDatagram(c.relayB, c.relayA, "from B"); !st) return Fail(st.error());
  return c;
}

}  // namespace

Result<connectedGatewayPair> connectBehindGateway(const testing::GatewayLab& gateway, std::string tokenA,
                                                  std::string tokenB, startParams paramsA) {
  Error last = Error::New("not tried");
  for (int attempt = 0; attempt < kGatewayAttempts; ++attempt) {
    // The tokens and parameters are copied, not moved, because a later round needs them again.
    // Each round builds two new engines.
    auto c = connectOnce(gateway, tokenA, tokenB, paramsA);
    // A pair that fails to connect is returned as an error at once; only a missing gateway mapping
    // leads to another try.
    if (!c) return c;
    if (forwardedLocalPorts(gateway).contains(sessionPort(c->signalA))) return c;
    last = Error::New("the session found no gateway in time, " + std::to_string(kGatewayAttempts) + " times");
  }
  return Fail(last);
}

Result<waitingSession> startWaiting(engineHost& host, const testing::GatewayLab& gateway, Millis ttl) {
  waitingSession w;
  // A different peer name keeps this session apart from the one to "bob" that the same engine may
  // already run.
  w.params.to = "carol";
  w.params.toIncarnation = "inc-carol";
  w.params.stunURLs = {gatewayLabSTUN()};
  for (int attempt = 0; attempt < kGatewayAttempts; ++attempt) {
    if (attempt > 0) {
      // Retire the attempt without a mapping; the next is a new generation.
      if (auto st = host.send(retireCommand(host.token(), w.params.to, w.params.generation)); !st) return Fail(st.error());
      // Waits until the engine confirms the retirement, so the next start does not overlap the old
      // session.
      if (auto e = host.waitFor("peer-status unavailable generation-retired", Millis(10'000)); !e) {
        return Fail(e.error());
      }
      // The default generation is 7, so up to four attempts use 7, 8, 9 and 10.
      ++w.params.generation;
    }
    // The engine gets the expiry as wall-clock time, and the test keeps the matching point on the
    // steady clock. Both are set anew for each attempt, just before its start is sent.
    w.params.expiresAt = platform::UnixMillis() + ttl.count();
    w.expiry = Clock::now() + ttl;
    if (auto st = host.send(startCommand(host.token(), w.params)); !st) return Fail(st.error());
    auto signal = host.waitFor("signal descriptor", Millis(20'000));
    if (!signal) return Fail(signal.error());
    w.port = sessionPort(*signal);
    // The gateway's own table is asked, not the engine, so success means that the forward to this
    // session's port really exists.
    if (forwardedLocalPorts(gateway).contains(w.port)) return w;
  }
  return Fail(Error::New("the waiting session found no gateway in time, " + std::to_string(kGatewayAttempts) +
                         " times"));
}

}  // namespace orbelune::cmd::lab
