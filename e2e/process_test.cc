// The real executable over its standard streams: the environment gate, the
// hello handshake and the fail-stop control loop. Every case also checks that
// the process exits with status 0 and writes nothing to standard error. The
// engines run in a network namespace of the test's own (testing/process.h):
// each looks for a gateway once it has acknowledged the hello.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/orbelune-direct/version.h"
#include "testing/netns.h"
#include "testing/process.h"

namespace orbelune::cmd {
namespace {

using testing::EngineProcess;
using namespace std::chrono_literals;

// Exactly 32 characters, the shortest length the hello accepts: the Hello cases refuse 31. It is
// defined ahead of kAck, kStatus and kStatusRequest, which are built from it during static
// initialization, in the order of their definitions in this file.
const std::string kToken = "Tok3n_with-32-characters_abcdefg";

// Builds a hello without its line end, so a case can choose LF, CR LF or none. The extra text is
// pasted in unescaped just before the closing brace and has to bring its own leading comma; the
// plain form has six members, so one extra makes a seventh.
std::string hello(const std::string& token = kToken, const std::string& platform = "desktop",
                  const std::string& extra = "") {
  return R"({"v":1,"type":"direct-shell-hello-v1","token":")" + token + R"(","platform":")" + platform +
         R"(","engine":"orbelune-native-direct","policy":"direct-only")" + extra + "}";
}

// Like hello, it leaves out the line end and pastes extra in before the brace. With no extra the
// command has just v, type and token, which is why a start built this way lacks the members that a
// session needs.
std::string command(const std::string& type, const std::string& token = kToken, const std::string& extra = "") {
  return R"({"v":1,"type":")" + type + R"(","token":")" + token + "\"" + extra + "}";
}

// The expected output is compared byte for byte, so the members stand here in the order the engine
// writes them, sorted by name, without spaces and with the final line feed. The version comes from
// kEngineVersion and follows a version change by itself.
std::string ackFor(const std::string& token) {
  return R"({"engine":"orbelune-native-direct","policy":"direct-only","token":")" + token +
         R"(","type":"direct-shell-hello-ack-v1","v":1,"version":")" + std::string(kEngineVersion) + "\"}\n";
}

std::string statusFor(const std::string& token) {
  return R"({"reason":null,"status":"attested","token":")" + token + R"(","type":"native-direct-status-v1","v":1})" +
         "\n";
}

const std::string kAck = ackFor(kToken);
const std::string kStatus = statusFor(kToken);
const std::string kStatusRequest = command("native-direct-status-request-v1");

// Skips every case where the engines cannot have a namespace of their own.
class ProcessTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no engine is started when the
  // isolated prefix is not to be had.
  void SetUp() override {
    if (auto isolated = testing::IsolatedEnginePrefix(); !isolated) GTEST_SKIP() << isolated.error().Message();
  }
};

// Uses EXPECT rather than ASSERT, so one case can report a late exit, a wrong status and stray
// error text together, and the caller still goes on to compare the output.
void expectCleanExit(const EngineProcess::Outcome& o) {
  EXPECT_TRUE(o.exited) << "the engine did not exit in time";
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.err, "") << "the engine wrote to standard error";
}

// Feeds the input, closes standard input and returns what happened.
EngineProcess::Outcome converse(const std::string& input, std::vector<std::string> env = EngineProcess::GateEnv()) {
  EngineProcess::Options options;
  options.env = std::move(env);
  auto p = EngineProcess::Start(std::move(options));
  // ASSERT macros return without a value and cannot be used in a function that returns an Outcome.
  // The failure is therefore recorded by hand and an empty outcome returned.
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return {};
  }
  // The engine may stop reading early (that is the point of some cases), so
  // a failed write is not an error here.
  static_cast<void>((*p)->Write(input));
  // Closing standard input is what ends an engine that accepted everything: its loop sees the end
  // of input. An engine that refused something has left already, and both ways must finish within
  // 20 seconds.
  return (*p)->Finish(20s);
}

TEST_F(ProcessTest, GateRefusesWithoutTouchingTheStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  // The three settings in the exact form the gate accepts. Each case below alters or drops one of
  // them and keeps the other two right, apart from the last, which sets none; a pass therefore
  // shows that this one setting alone closes the gate.
  const std::string only = "ORBELUNE_DIRECT_ONLY=1", relay = "ORBELUNE_NO_RELAY=1",
                    stdio = "ORBELUNE_CONTROL_TRANSPORT=stdio";
  const Case cases[] = {
      {"transport in capitals", {only, relay, "ORBELUNE_CONTROL_TRANSPORT=STDIO"}},
      {"transport with a leading space", {only, relay, "ORBELUNE_CONTROL_TRANSPORT= stdio"}},
      {"transport with a trailing line feed", {only, relay, "ORBELUNE_CONTROL_TRANSPORT=stdio\n"}},
      {"direct-only as a word", {"ORBELUNE_DIRECT_ONLY=true", relay, stdio}},
      {"direct-only with a trailing space", {"ORBELUNE_DIRECT_ONLY=1 ", relay, stdio}},
      {"no-relay empty", {only, "ORBELUNE_NO_RELAY=", stdio}},
      {"no-relay unset", {only, stdio}},
      {"transport unset", {only, relay}},
      {"nothing set", {}},
  };
  // Input that an open gate would answer with an acknowledgement and a status, so empty output can
  // be put down to the gate and not to a bad hello.
  const std::string input = hello() + "\n" + kStatusRequest + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProcess::Options options;
    options.env = c.env;
    // The input is handed over with the start options instead of being written afterwards, and the
    // reader is kept so that UnreadInput can still count the bytes once the engine has gone. A
    // count below input.size() means the engine consumed some.
    options.initialInput = input;
    options.keepStdinReader = true;
    auto p = EngineProcess::Start(std::move(options));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // Standard input stays open: the engine must leave on its own.
    const auto o = (*p)->Finish(20s, /*closeStdin=*/false);
    expectCleanExit(o);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ((*p)->UnreadInput(), input.size()) << "the engine read standard input";
  }
}

TEST_F(ProcessTest, Hello) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The two sides of the upper length limit: 96 characters are accepted and echoed in full, 97 are
  // refused. Parentheses matter here, since braces would make a two-character string.
  const std::string t96(96, 'a'), t97(97, 'a');
  // An empty want means that the hello was refused: no acknowledgement, no error text, status 0.
  // Several refused cases spell out the whole object because hello() fixes v, engine and policy.
  // In the empty line case the valid hello comes second and must not be considered, as the first
  // line alone decides.
  const Case cases[] = {
      {"accepted, then a status request", hello() + "\n" + kStatusRequest + "\n", kAck + kStatus},
      {"android", hello(kToken, "android") + "\n" + kStatusRequest + "\n", kAck + kStatus},
      {"ended by CR LF", hello() + "\r\n" + kStatusRequest + "\r\n", kAck + kStatus},
      {"96-character token", hello(t96) + "\n" + command("native-direct-status-request-v1", t96) + "\n",
       ackFor(t96) + statusFor(t96)},
      {"token of all allowed characters", hello("ABCXYZabcxyz0189_-" + std::string(14, 'q')) + "\n",
       ackFor("ABCXYZabcxyz0189_-" + std::string(14, 'q'))},
      {"97-character token", hello(t97) + "\n", ""},
      {"31-character token", hello(std::string(31, 'a')) + "\n", ""},
      {"token with a dot", hello(std::string(31, 'a') + ".") + "\n", ""},
      {"token with a plus", hello(std::string(31, 'a') + "+") + "\n", ""},
      {"seventh member", hello(kToken, "desktop", R"(,"peerId":"x")") + "\n", ""},
      {"v as 1.0",
       R"({"v":1.0,"type":"direct-shell-hello-v1","token":")" + kToken +
           R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})" + "\n",
       ""},
      {"v as a string",
       R"({"v":"1","type":"direct-shell-hello-v1","token":")" + kToken +
           R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})" + "\n",
       ""},
      {"platform ios", hello(kToken, "ios") + "\n", ""},
      {"platform in capitals", hello(kToken, "Desktop") + "\n", ""},
      {"platform empty", hello(kToken, "") + "\n", ""},
      {"another engine",
       R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kToken +
           R"(","platform":"desktop","engine":"other","policy":"direct-only"})" + "\n",
       ""},
      {"another policy",
       R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kToken +
           R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"relay"})" + "\n",
       ""},
      {"a command instead of the hello", kStatusRequest + "\n", ""},
      {"duplicate member", hello(kToken, "desktop", R"(,"v":1)") + "\n", ""},
      {"no line feed", hello(), ""},
      {"empty line", "\n" + hello() + "\n", ""},
      {"no input", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = converse(c.input);
    expectCleanExit(o);
    EXPECT_EQ(o.out, c.want);
  }
}

TEST_F(ProcessTest, CommandsAfterTheHello) {
  struct Case {
    const char* name;
    std::string line;  // sent between the hello and a status request
    int answers;       // status events expected after the acknowledgement
  };
  // Same length as kToken, with the final g turned into h, so a comparison that looked at a prefix
  // or the length alone would wrongly accept it.
  std::string otherToken = kToken;
  otherToken.back() = 'h';
  // A status request padded with white space to a given line length.
  auto padded = [](size_t length) { return kStatusRequest + std::string(length - kStatusRequest.size(), ' '); };
  // Read the count as the fate of the loop. With 0 the line ended it, so the status request behind
  // it goes unanswered; with 1 the line was accepted without a reply; with 2 the line was itself a
  // status request and both were answered.
  const Case cases[] = {
      {"ack", command("native-direct-ack-v1"), 1},
      {"ack with an extra member", command("native-direct-ack-v1", kToken, R"(,"peerId":"p")"), 0},
      {"status request", kStatusRequest, 2},
      {"status request with an extra member", command("native-direct-status-request-v1", kToken, R"(,"x":1)"), 0},
      {"longest line: 16383 bytes and a line feed", padded(16383), 2},
      {"longest line with CR LF: 16382 bytes", padded(16382) + "\r", 2},
      {"16384 bytes and a line feed", padded(16384), 0},
      {"token differing in its last character", command("native-direct-ack-v1", otherToken), 0},
      {"token missing", R"({"v":1,"type":"native-direct-ack-v1"})", 0},
      {"v 2", R"({"v":2,"type":"native-direct-ack-v1","token":")" + kToken + "\"}", 0},
      {"v null", R"({"v":null,"type":"native-direct-ack-v1","token":")" + kToken + "\"}", 0},
      {"empty line", "", 0},
      {"CR LF only", "\r", 0},
      {"white space only", " ", 0},
      {"not JSON", "status", 0},
      {"two objects", command("native-direct-ack-v1") + "{}", 0},
      {"array", "[" + command("native-direct-ack-v1") + "]", 0},
      {"second hello", hello(), 0},
      {"unknown type", command("native-direct-bogus-v1"), 0},
      {"type in capitals", command("NATIVE-DIRECT-ACK-V1"), 0},
      {"start", command("native-direct-start-v1"), 0},
      {"start without its members", command("native-direct-start-v1", kToken, R"(,"to":"p")"), 0},
      // A retire that names no session changes nothing, and the loop goes on.
      {"retire of no session", command("native-direct-retire-v1", kToken, R"(,"peerId":"p","generation":1)"), 1},
      {"retire of generation 0", command("native-direct-retire-v1", kToken, R"(,"peerId":"p","generation":0)"), 0},
      {"retire with an extra member",
       command("native-direct-retire-v1", kToken, R"(,"peerId":"p","generation":1,"x":1)"), 0},
      {"remote signal", command("native-direct-remote-signal-v1"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = converse(hello() + "\n" + c.line + "\n" + kStatusRequest + "\n");
    expectCleanExit(o);
    std::string want = kAck;
    // The acknowledgement is expected in every case, since the hello is valid; a refused command
    // must not take back or add to what was already written.
    for (int i = 0; i < c.answers; ++i) want += kStatus;
    EXPECT_EQ(o.out, want);
  }
}

TEST_F(ProcessTest, FinalLineWithoutLineFeedIsNotExecuted) {
  // The request is complete JSON and lacks just its line feed, as a line cut off by a dying host
  // might. Only the acknowledgement may come back.
  const auto o = converse(hello() + "\n" + kStatusRequest);
  expectCleanExit(o);
  EXPECT_EQ(o.out, kAck);
}

// Reads each answer before sending the next line, so output held back until exit or until a buffer
// fills would run into the 20-second limit. The converse cases could not show this, because they
// look at the output after the process has ended.
TEST_F(ProcessTest, AnswersWhileStdinStaysOpen) {
  EngineProcess::Options options;
  options.env = EngineProcess::GateEnv();
  auto p = EngineProcess::Start(std::move(options));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE((*p)->WriteLine(hello()).has_value());
  auto line = (*p)->ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  // ReadLine hands the line over without its line feed, which is put back to compare with the full
  // expected text.
  EXPECT_EQ(*line + "\n", kAck);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*p)->WriteLine(kStatusRequest).has_value());
    line = (*p)->ReadLine(20s);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(*line + "\n", kStatus);
  }
  expectCleanExit((*p)->Finish(20s));
}

// The reading end is closed before the hello is sent, so the acknowledgement is the first write to
// fail. Standard input stays open to the end: the engine has to leave because of the failed write,
// not because its input ended. Death by SIGPIPE would fail the status check.
TEST_F(ProcessTest, ClosedStdoutEndsQuietly) {
  EngineProcess::Options options;
  options.env = EngineProcess::GateEnv();
  auto p = EngineProcess::Start(std::move(options));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  (*p)->CloseStdout();
  static_cast<void>((*p)->Write(hello() + "\n" + kStatusRequest + "\n"));
  expectCleanExit((*p)->Finish(20s, /*closeStdin=*/false));
}

}  // namespace
}  // namespace orbelune::cmd
