#include "testing/host_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/json_reader.h"

namespace orbelune::cmd::lab {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

// The members of one JSON object; with checkOrder, in ascending byte order of
// their names, as every event is written.
Result<LineMessage> membersOf(std::string_view line, bool checkOrder) {
  auto members = platform::json::ReadObject(line);
  if (!members) return Fail(Error::New("not a JSON object: " + std::string(line)));
  std::string previous;
  for (const auto& m : *members) {
    if (checkOrder && !previous.empty() && !(previous < m.name)) {
      return Fail(Error::New("members out of order (" + previous + ", " + m.name + "): " + std::string(line)));
    }
    previous = m.name;
  }
  return LineMessage(std::move(*members));
}

}  // namespace

Result<size_t> StringSource::Read(std::span<char> into) {
  const size_t n = std::min(into.size(), data_.size() - at_);
  std::copy_n(data_.data() + at_, n, into.data());
  at_ += n;
  return n;
}

LineMessage Event::object(std::string_view name) const {
  auto m = membersOf(raw(name), false);
  return m ? std::move(*m) : LineMessage();
}

std::vector<wire::Endpoint> Event::signalEndpoints() const {
  std::vector<wire::Endpoint> out;
  auto raws = platform::json::ReadArray(rawValue(object("signal"), "endpoints"));
  if (!raws) return out;
  for (const std::string& raw : *raws) {
    wire::Endpoint ep;
    if (ep.UnmarshalJSON(raw)) out.push_back(std::move(ep));
  }
  return out;
}

std::string Event::summary() const {
  const std::string t = type();
  const std::string_view reason = raw("reason");
  const std::string why = reason.empty() || reason == "null" ? "" : " " + str("reason");
  if (t == kPeerStatusType) return "peer-status " + str("status") + why;
  if (t == kStatusType) return "status " + str("status") + why;
  if (t == kSignalType) return "signal " + stringValue(rawValue(object("signal"), "state"));
  if (t == kLoopbackICEType) return "loopback";
  return t;
}

Result<std::unique_ptr<EngineHost>> EngineHost::Start(const testing::Netns& ns, std::string token) {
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
  std::unique_ptr<EngineHost> host(new EngineHost());
  host->token_ = std::move(token);
  host->process_ = std::move(*process);
  if (auto st = host->send(helloCommand(host->token_)); !st) return Fail(st.error());
  auto ack = host->next(Millis(10'000));
  if (!ack) return Fail(ack.error());
  if (ack->type() != kHelloAckType) return Fail(Error::New("no hello acknowledgement: " + ack->line));
  host->history_.clear();
  return host;
}

Status EngineHost::send(std::string_view line) { return process_->WriteLine(line); }

Result<Event> EngineHost::next(Millis timeout) {
  auto line = process_->ReadLine(timeout);
  if (!line) return Fail(line.error());
  auto members = membersOf(*line, true);
  if (!members) return Fail(members.error());
  consumed_ += line->size() + 1;
  Event e{*line, std::move(*members)};
  if (e.raw("v") != "1") return Fail(Error::New("\"v\" is not the integer 1: " + e.line));
  if (e.str("token") != token_) return Fail(Error::New("event without the control token: " + e.line));
  history_.push_back(e);
  return e;
}

Result<Event> EngineHost::waitFor(std::string_view prefix, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error::New("no \"" + std::string(prefix) + "\" event in time"));
    auto e = next(left);
    if (!e) return Fail(Error::Wrap("waiting for \"" + std::string(prefix) + "\": %w", e.error()));
    if (e->summary().starts_with(prefix)) return e;
  }
}

std::vector<std::string> EngineHost::summaries() const {
  std::vector<std::string> out;
  for (const auto& e : history_) out.push_back(e.summary());
  return out;
}

testing::EngineProcess::Outcome EngineHost::finish(Millis timeout) {
  auto o = process_->Finish(timeout);
  o.out.erase(0, std::min(consumed_, o.out.size()));
  return o;
}

void expectCleanExit(const testing::EngineProcess::Outcome& o) {
  EXPECT_TRUE(o.exited) << "the engine did not exit in time";
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.err, "") << "the engine wrote to standard error";
}

std::string Holdings::text() const {
  return std::to_string(files) + " fds, " + std::to_string(threads) + " threads, " + std::to_string(rssKiB) +
         " KiB RSS";
}

Holdings holdingsOf(const testing::EngineProcess& p) {
  return {p.OpenFileCount().value_or(-1), p.ThreadCount().value_or(-1), p.ResidentKiB().value_or(-1)};
}

void recordFault(const std::string& sent, const std::string& held) {
  ::testing::Test::RecordProperty("sent", sent);
  ::testing::Test::RecordProperty("held", held);
}

uint16_t sessionPort(const Event& signal) {
  for (const auto& ep : signal.signalEndpoints()) {
    if (ep.Type == wire::kEndpointHost) return ep.Port;
  }
  ADD_FAILURE() << "no host candidate: " << signal.line;
  return 0;
}

uint16_t loopbackPort(const Event& loopback) {
  return static_cast<uint16_t>(uint64Value(rawValue(loopback.object("credentials"), "port")).value_or(0));
}

std::vector<std::string> drainToStatus(EngineHost& host) {
  const size_t from = host.history().size();
  EXPECT_TRUE(host.send(statusRequestCommand(host.token())).has_value());
  auto answer = host.waitFor("status attested", Millis(20'000));
  EXPECT_TRUE(answer.has_value()) << answer.error().Message();
  std::vector<std::string> read;
  for (size_t i = from; i + 1 < host.history().size(); ++i) read.push_back(host.history()[i].summary());
  return read;
}

}  // namespace orbelune::cmd::lab
