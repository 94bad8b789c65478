/*
 * Drives the controller through a source built from a string and a sink that keeps what is
 * written. Some tests call hello and then emit directly, to check that event lines stay whole and
 * bounded; others run the full conversation through serve, which returns once the input ends or
 * the hello fails. A recorded conversation is replayed and compared with the engine's output and
 * with the README. The last test checks the environment gate alone, with a scripted lookup in
 * place of the process environment.
 */
#include "cmd/orbelune-direct/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/orbelune-direct/entry.h"
#include "platform/mutex.h"
#include "testing/host_channel.h"
#include "testing/scripted_discovery.h"
#include "testing/scripted_network.h"

namespace orbelune::cmd {
namespace {

using platform::Error;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// Records every write; several threads may write at once.
class SharedSink : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    platform::MutexLock lock(mu_);
    // Counted before the failure check, so a refused attempt shows in writes() although data_
    // stays as it was.
    ++writes_;
    if (failure_) return platform::Fail(*failure_);
    data_.append(bytes);
    return platform::Ok();
  }
  // Every later write fails with this error; nothing here clears it.
  void fail(Error e) {
    platform::MutexLock lock(mu_);
    failure_ = std::move(e);
  }
  std::string data() {
    platform::MutexLock lock(mu_);
    return data_;
  }
  int writes() {
    platform::MutexLock lock(mu_);
    return writes_;
  }

 private:
  platform::Mutex mu_;  // guards everything below
  std::string data_ GUARDED_BY(mu_);
  int writes_ GUARDED_BY(mu_) = 0;
  std::optional<Error> failure_ GUARDED_BY(mu_);
};

const std::string kToken(40, 'T');
// Built from kToken, which must stay defined above it: namespace-scope objects of one source file
// are initialized in the order of their definitions.
const std::string kHello = R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kToken +
                           R"(","platform":"android","engine":"orbelune-native-direct","policy":"direct-only"})" +
                           "\n";

// Splits at line feeds and drops them. A last piece without a line feed still counts as a line, so
// the number of lines alone does not prove that the text ends with one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ControllerTest, ConcurrentEventsStayWholeLines) {
  SharedSink sink;
  lab::StringSource source(kHello);
  BufferedReader reader(source);
  auto ctl = std::make_shared<Controller>(sink, ControllerSeams{});
  ASSERT_TRUE(ctl->hello(reader));

  constexpr int kThreads = 4, kEvents = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run; each
    // thread needs its own letter and length.
    threads.emplace_back([&, t] {
      // Large events, so that a torn write would show.
      const std::string reason(3000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(ctl->emit(statusEvent(kStatusProbing, reason)).has_value());
    });
  }
  for (auto& th : threads) th.join();

  const auto got = lines(sink.data());
  // The acknowledgement plus 4 * 100 events: 401 lines. The checks below start at index 1 to skip
  // the acknowledgement, and accept the threads' events in any order.
  ASSERT_EQ(got.size(), 1u + kThreads * kEvents);
  for (size_t i = 1; i < got.size(); ++i) {
    auto msg = parseObject(got[i]);
    ASSERT_TRUE(msg.has_value()) << got[i].substr(0, 80);
    EXPECT_TRUE(exactKeys(*msg, {"v", "type", "token", "status", "reason"}));
    EXPECT_EQ(stringValue(rawValue(*msg, "token")), kToken);
  }
}

TEST(ControllerTest, OversizedEventIsDroppedWhole) {
  SharedSink sink;
  lab::StringSource source(kHello);
  BufferedReader reader(source);
  auto ctl = std::make_shared<Controller>(sink, ControllerSeams{});
  ASSERT_TRUE(ctl->hello(reader));
  const std::string before = sink.data();
  // The reason alone fills the 16384 bytes, so the JSON around it takes the line over the bound.
  // writeJSON refuses it before anything reaches the writer, so no error sticks there and the next
  // event still goes out.
  EXPECT_EQ(ctl->emit(statusEvent(kStatusUnavailable, std::string(kLineBound, 'r'))).error(), ErrOutputBound());
  EXPECT_EQ(sink.data(), before);
  EXPECT_TRUE(ctl->emit(statusEvent(kStatusUnavailable, std::string(kReasonDirectUnavailable))).has_value());
  EXPECT_EQ(lines(sink.data()).size(), 2u);
}

TEST(ControllerTest, UnwritableAcknowledgementEndsTheConversation) {
  SharedSink sink;
  sink.fail(Error::New("write standard output: broken pipe"));
  lab::StringSource source(kHello + R"({"v":1,"type":"native-direct-status-request-v1","token":")" + kToken + "\"}\n");
  // The sink already fails here, so emit fails inside hello, which returns false, and serve
  // returns without entering run.
  serve(source, sink, ControllerSeams{});
  // One attempt, the acknowledgement; the status request was never handled.
  EXPECT_EQ(sink.writes(), 1);
}

// The host starts its engine ahead of its calls: the acknowledged hello
// starts gateway discovery, and the end of the conversation stops it.
TEST(ControllerTest, TheHelloStartsGatewayDiscoveryAndTheEndStopsIt) {
  struct Case {
    const char* name;
    std::string input;
    int wantRuns;
  };
  // The second hello lacks the platform, engine and policy members, so hello returns before it
  // reaches Refresh and no discovery may run.
  const Case cases[] = {
      {"acknowledged hello", kHello, 1},
      {"refused hello", R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kToken + "\"}\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto discovery =
        std::make_shared<testing::ScriptedDiscovery>(std::vector<Result<portmap::GatewayList>>{portmap::GatewayList{}});
    // A run lasts until something stops it.
    discovery->Hold();
    ControllerSeams seams;
    seams.gatewayKnowledge = portmap::GatewayKnowledge::New(
        {discovery->Func(), std::make_shared<testing::ScriptedNetwork>(portmap::NetworkView{})->Observer(), nullptr});
    SharedSink sink;
    lab::StringSource source(c.input);
    // The input ends right after the hello, so run leaves its loop at once and closeAll closes the
    // gateway knowledge. The counts are read without waiting: a started run must have ended by the
    // time serve returns.
    serve(source, sink, std::move(seams));
    EXPECT_EQ(discovery->Runs(), c.wantRuns);
    EXPECT_EQ(discovery->Ended(), c.wantRuns) << "a discovery outlived the conversation";
  }
}

// The checkout's root, as the build knows it.
std::filesystem::path sourceRoot() { return ORBELUNE_SOURCE_ROOT; }

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, which the callers' expectations then report.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The conversation the README shows, kept once for every host's tests: each
// line is "> " and a command or "< " and the event the engine answers with.
TEST(GoldenConversationTest, TheEngineAnswersByteForByte) {
  const std::filesystem::path golden = sourceRoot() / "native/direct-engine/testing/golden/hello_conversation.txt";
  const auto conversation = lines(readFile(golden));
  ASSERT_FALSE(conversation.empty()) << golden;
  std::string commands, events;
  for (const std::string& line : conversation) {
    ASSERT_TRUE(line.starts_with("> ") || line.starts_with("< ")) << line;
    (line[0] == '>' ? commands : events) += line.substr(2) + "\n";
  }
  SharedSink sink;
  lab::StringSource source(commands);
  serve(source, sink, ControllerSeams{});
  // One comparison of the whole output also catches a surplus event or a changed order. All
  // commands are available from the start, so how they interleave with the events is not checked.
  EXPECT_EQ(sink.data(), events);

  // The README shows the same lines, indented as a block.
  const std::string readme = readFile(sourceRoot() / "README.md");
  // The line feeds on both sides demand a complete README line with exactly four spaces of
  // indentation, not a match inside a longer line.
  for (const std::string& line : conversation) EXPECT_NE(readme.find("\n    " + line + "\n"), std::string::npos) << line;
}

TEST(GateTest, ReadsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* only;
    const char* relay;
    const char* transport;
    bool want;
    // How many variables are asked for, the failing one included: with "1" and then "0" the second
    // fails, so 2 reads and the transport is never looked up.
    size_t reads;
  };
  const Case cases[] = {
      {"1", "1", "stdio", true, 3},      {"true", "1", "stdio", false, 1}, {"1 ", "1", "stdio", false, 1},
      {nullptr, "1", "stdio", false, 1}, {"", "1", "stdio", false, 1},     {"1", "0", "stdio", false, 2},
      {"1", nullptr, "stdio", false, 2}, {"1", "1", "STDIO", false, 3},    {"1", "1", " stdio", false, 3},
      {"1", "1", "stdio ", false, 3},    {"1", "1", nullptr, false, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const bool got = gatePasses([&](const char* name) -> const char* {
      asked.emplace_back(name);
      if (asked.back() == "ORBELUNE_DIRECT_ONLY") return c.only;
      if (asked.back() == "ORBELUNE_NO_RELAY") return c.relay;
      if (asked.back() == "ORBELUNE_CONTROL_TRANSPORT") return c.transport;
      return nullptr;
    });
    EXPECT_EQ(got, c.want);
    const std::vector<std::string> order = {"ORBELUNE_DIRECT_ONLY", "ORBELUNE_NO_RELAY", "ORBELUNE_CONTROL_TRANSPORT"};
    // The names asked must be the first c.reads entries of the order, so a skipped, repeated or
    // additional lookup fails too.
    EXPECT_EQ(asked, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(c.reads)));
  }
}

}  // namespace
}  // namespace orbelune::cmd
