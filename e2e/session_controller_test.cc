// Sessions driven through the controller in this process, inside a network
// namespace the test makes (192.0.2.1 on its loopback interface), with port
// mappers the test scripts: the rules for remote signals, the order of a
// retire against the closing it causes, failure reports of sessions that
// are no longer registered, and closeAll over sessions in every phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orbelune-direct/controller.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "portmap/portmap/errors.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "testing/netns_socket.h"
#include "testing/stun_responder.h"
#include "wire/capability.h"

namespace orbelune::cmd {

// Hands single commands to the controller as its control loop does.
class ControllerTestPeer {
 public:
  // Passes on the controller's verdict unchanged: true lets the control loop go on, false ends it.
  // The class stands outside the unnamed namespace, inside which the same name would denote a
  // different class from orbelune::cmd::ControllerTestPeer.
  static bool handle(Controller& ctl, const LineMessage& msg) { return ctl.handle(msg); }
};

namespace {

using namespace std::chrono_literals;
using lab::StartParams;
using platform::MutexLock;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

// Used both in the hello that Host sends and in every command the tests build; Host::send checks
// the envelope against it, so the two must stay the same.
const std::string kToken(40, 'T');

// Keeps every event line; tests wait for lines with a bound.
class RecordingSink : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    {
      MutexLock lock(mu_);
      // A refused write stores nothing, so lines() shows just what a host would have received.
      // After failAfter(2) two writes pass, counting 2 down to 0, and the third lands here. The
      // value -1 meets neither condition and is left alone, which is why it means no limit.
      if (writesLeft_ == 0) return platform::Fail(platform::Error::New("write standard output: broken pipe"));
      if (writesLeft_ > 0) --writesLeft_;
      pending_.append(bytes);
      // Splits at line feeds and keeps an unfinished rest for the next write: "a\nb" stores the
      // line "a" and leaves "b" pending until its own line feed arrives. Events are thus counted
      // by line, whatever the number of writes.
      for (size_t lf; (lf = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, lf));
        pending_.erase(0, lf + 1);
      }
    }
    cv_.Broadcast();
    return platform::Ok();
  }

  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }

  // Every write after the next n fails.
  void failAfter(int n) {
    // The count starts at this call, so writes made before it, such as the hello's
    // acknowledgement, do not use it up. A negative n lifts the limit again.
    MutexLock lock(mu_);
    writesLeft_ = n;
  }

  // The summaries (see lab::event) of every event so far.
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    // Works on a copy from lines(), so parsing happens without holding mu_. The acknowledgement is
    // left out, which makes the first summary the first session event; a line that cannot be
    // parsed stays in as text and so breaks any exact comparison.
    for (const std::string& line : lines()) {
      auto members = parseObject(line);
      if (members && stringValue(rawValue(*members, "type")) == kHelloAckType) continue;
      out.push_back(members ? lab::Event{line, std::move(*members)}.summary() : "unparsable: " + line);
    }
    return out;
  }

  // Waits until `count` events have a summary that starts with prefix.
  bool waitFor(std::string_view prefix, size_t count = 1, std::chrono::milliseconds timeout = 15s) {
    // The count covers all events since the sink was made, not since this call, so waiting for a
    // second probing event takes 2 even if the first was seen long ago. The prefix is matched at
    // the start of the summary: "status unavailable" does not match "peer-status unavailable".
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Taken before mu_ is locked below, because summaries() locks the same mutex through
      // lines(). The count also comes before the deadline check, so events that are already there
      // are found even with a timeout of zero.
      const auto all = summaries();
      const auto n = std::count_if(all.begin(), all.end(), [&](const std::string& s) { return s.starts_with(prefix); });
      if (static_cast<size_t>(n) >= count) return true;
      MutexLock lock(mu_);
      if (Clock::now() >= deadline) return false;
      // A line may arrive between the count above and the lock, and its broadcast then finds
      // nobody waiting. The 50 ms cap makes the loop count again soon instead of sleeping on until
      // the deadline.
      cv_.WaitUntil(mu_, std::min(deadline, Clock::now() + 50ms));
    }
  }

 private:
  platform::Mutex mu_;  // guards what was written
  platform::CondVar cv_;
  std::string pending_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  int writesLeft_ GUARDED_BY(mu_) = -1;  // -1: no limit
};

// A port mapper that finds no gateway, and on Close records what the host
// had been told by then.
class RecordingMapper : public portmap::DirectPortMapper {
 public:
  // Keeps a reference, so the sink must outlive every mapper. In Host the sink is declared first
  // and is therefore destroyed last.
  explicit RecordingMapper(RecordingSink& sink) : sink_(sink) {}
  Status Close() override {
    MutexLock lock(mu_);
    ++closes_;
    // Reads the sink while holding this mapper's mutex, so the lock order is mapper, then sink.
    // The sink does not call into mappers, which rules out the reverse order. A further Close
    // would overwrite this record, so tests check closes() as well.
    linesAtClose_ = sink_.lines();
    return platform::Ok();
  }
  Result<portmap::Mapping> Map(const platform::Context&, uint16_t) override {
    return platform::Fail(portmap::ErrNoSupportedGateway());
  }
  int closes() {
    MutexLock lock(mu_);
    return closes_;
  }
  std::vector<std::string> linesAtClose() {
    MutexLock lock(mu_);
    return linesAtClose_;
  }

 private:
  RecordingSink& sink_;
  platform::Mutex mu_;  // guards the record
  int closes_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> linesAtClose_ GUARDED_BY(mu_);
};

// One controller after its hello, with a recording sink and mapper factory.
struct Host {
  // The order of the members matters: they are destroyed from the last to the first, so ctl goes
  // before the mutex, the mappers and the sink that it and its factory use.
  RecordingSink sink;
  std::vector<std::shared_ptr<RecordingMapper>> mappers;
  platform::Mutex mappersMu;  // guards mappers (the factory runs on the control task)
  std::shared_ptr<Controller> ctl;

  Host() {
    ControllerSeams seams;
    // Captures this, so a Host has to stay where it was made. Mappers are kept in the order the
    // controller asks for them, which lets mapper(i) stand for the i-th start, and the shared
    // pointer kept here leaves the record readable after the session has dropped its own.
    seams.newPortMapper = [this]() -> std::shared_ptr<DirectPortMapper> {
      auto m = std::make_shared<RecordingMapper>(sink);
      MutexLock lock(mappersMu);
      mappers.push_back(m);
      return m;
    };
    ctl = std::make_shared<Controller>(sink, std::move(seams));
    // The source holds the hello and nothing more. The control loop is not run here: later
    // commands go in through send(), one at a time on the test's thread, so a test can look at the
    // state between two of them.
    lab::StringSource in(R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kToken +
                    R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})" + "\n");
    BufferedReader reader(in);
    EXPECT_TRUE(ctl->hello(reader));
  }
  ~Host() {
    // Session tasks use the controller, and through it the sink, so they must have ended before
    // the members are destroyed. Tests may have called closeAll already; a second call has to be
    // harmless.
    ctl->closeAll();
    EXPECT_TRUE(ctl->waitSessionTasks(Clock::now() + 10s)) << "a session task outlived its session";
  }

  // Handles one command line as the control loop would; false ends the loop.
  bool send(const std::string& line) {
    // A line that is not an object is a mistake in the test and recorded as a failure, while a
    // false result is an answer that many steps expect. It covers a bad envelope as well as a
    // command the controller refused, and in the first case handle is not reached.
    auto msg = parseObject(line);
    EXPECT_TRUE(msg.has_value()) << line;
    return msg && validEnvelope(*msg, kToken) && ControllerTestPeer::handle(*ctl, *msg);
  }
  std::shared_ptr<RecordingMapper> mapper(size_t i) {
    MutexLock lock(mappersMu);
    // A null result means that no start has asked for an i-th mapper yet; callers check for it
    // before using the record.
    return i < mappers.size() ? mappers[i] : nullptr;
  }
  // The raw "signal" of the n-th signal event.
  std::string signal(size_t n = 0) {
    for (const std::string& line : sink.lines()) {
      auto members = parseObject(line);
      // The countdown stands last in the condition, so it runs for signal events alone. With n = 1
      // the first signal event lowers n to 0 and the second is returned. The result is the raw
      // JSON text, ready to be put into the other side's remote signal command, or an empty string
      // if there are too few.
      if (members && stringValue(rawValue(*members, "type")) == kSignalType && n-- == 0) {
        return std::string(rawValue(*members, "signal"));
      }
    }
    return "";
  }
};

// Runs body in a namespace that holds 192.0.2.1 on its loopback interface and
// a STUN server on 192.0.2.1:3478 (and a silent one on port 3480), or skips.
#define IN_SESSION_NETNS(...)                                                                        \
  do {                                                                                               \
    if (auto why = testing::NetnsUnavailable()) GTEST_SKIP() << *why;                                \
    auto ns = testing::Netns::Create("cst");                                                         \
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();                                             \
    ASSERT_TRUE((*ns)->AddAddress("lo", "192.0.2.1/32").has_value());                                \
    auto ran = testing::RunInNetns(**ns, [&] {                                                       \
      auto stun = testing::STUNResponder::Start({.replies = {testing::STUNReply::kSuccess},          \
                                                 .mapped = std::nullopt,                             \
                                                 .listen = *platform::UDPAddr::Parse("192.0.2.1:3478")}); \
      auto silent = testing::STUNResponder::Start(                                                   \
          {.replies = {}, .mapped = std::nullopt, .listen = *platform::UDPAddr::Parse("192.0.2.1:3480")}); \
      ASSERT_TRUE(stun && silent);                                                                   \
      [&] __VA_ARGS__();                                                                             \
    });                                                                                              \
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();                                           \
  } while (0)

// A server is bound to this port but sends no reply, so a session that uses it stays in the
// gathering phase long enough for a test to send it several commands.
constexpr const char* kSilentSTUN = "stun:192.0.2.1:3480";
// Neither STUN responder listens on this port, and the tests start nothing there, so probes to it
// bring no answer and a session given this peer goes on probing until something closes it.
constexpr const char* kSilentPeer = "192.0.2.1:9";

StartParams slowStart() {
  StartParams params;
  params.stunURLs = {kSilentSTUN};
  return params;
}

// The peer's descriptor for a session of `params`, to adjust before encoding.
wire::Descriptor peerDescriptor(const StartParams& params, std::string_view state = "descriptor") {
  // Seen from the other side: From and To, and the two incarnations, are swapped against the
  // session's own values. Attempt token, event ID and capability are constants, so two calls for
  // the same params agree in the values a session pins from the first descriptor; the expiry moves
  // with the clock, one minute ahead.
  wire::Descriptor d{
      .Version = 1,
      .Type = "native-direct-signal",
      .State = std::string(state),
      .From = params.to,
      .To = params.from,
      .FromIncarnationID = params.toIncarnation,
      .ToIncarnationID = params.fromIncarnation,
      .AttemptToken = "attempt-peer",
      .Generation = params.generation,
      .ExpiresAt = platform::UnixMillis() + 60'000,
      .EventID = "event-peer",
      .Capability = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
      .Endpoints = {},
  };
  // A retire carries no endpoints. The other states get the silent peer's address as their first
  // one.
  if (state != "retire") {
    const auto addr = *platform::UDPAddr::Parse(kSilentPeer);
    d.Endpoints = {wire::Endpoint{.Type = "host", .Address = addr.ip.String(), .Port = addr.port,
                                  .Transport = "udp", .MappingProtocol = ""}};
  }
  if (state == "probe-selected") {
    // Its local endpoint, then ours.
    d.Endpoints.push_back(d.Endpoints.front());
    // With the peer at port 9, the second endpoint gets port 10. It differs from the first so that
    // the two roles cannot be mixed up unnoticed.
    d.Endpoints.back().Port++;
  }
  return d;
}

std::string encoded(const wire::Descriptor& d) {
  // Marshalling must succeed even for descriptors meant to be refused. The faults in these tests
  // therefore lie in how a descriptor relates to the session or the command, not in its form. On
  // failure the test is marked as failed and an empty object stands in.
  auto text = wire::MarshalDescriptor(platform::UnixMillis(), d);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("{}");
}

// The peer and generation of the command are set apart from those in the descriptor, so a step can
// make them disagree. An empty peer or a generation of 0 selects the value from params, which
// means neither of these two can be sent through this helper.
std::string remoteSignal(const StartParams& params, const wire::Descriptor& d, std::string peer = "",
                         uint64_t generation = 0) {
  return lab::remoteSignalCommand(kToken, peer.empty() ? params.to : peer, generation ? generation : params.generation,
                                  encoded(d));
}

// The slow start leaves the task gathering while the steps run, so the descriptor accepted halfway
// stays waiting and a second one is refused. Later the task takes it, which shows as the second
// peer-status probing event. Only from then on is a repeat accepted, and the final retire has to
// match the pinned attempt.
TEST(SessionControllerTest, RemoteSignalRules) {
  IN_SESSION_NETNS({
    Host h;
    const StartParams params = slowStart();
    ASSERT_TRUE(h.send(lab::startCommand(kToken, params)));
    const wire::Descriptor good = peerDescriptor(params);
    auto with = [&](std::function<void(wire::Descriptor&)> change, std::string_view state = "descriptor") {
      // Starts from a fresh descriptor each time, so a change made for one step does not carry
      // over to the next. The change runs after the endpoints for the state have been filled in.
      wire::Descriptor d = peerDescriptor(params, state);
      change(d);
      return d;
    };
    struct Step {
      const char* name;
      std::string command;
      // What send() should return. A false would end the real control loop; here the test just
      // goes on with the same controller.
      bool goesOn;
    };
    const Step steps[] = {
        {"a peer without a session", remoteSignal(params, with([](auto& d) { d.From = "carol"; }), "carol"), false},
        {"from differs from peerId", remoteSignal(params, with([](auto& d) { d.From = "carol"; })), false},
        {"generation differs from the command's", remoteSignal(params, good, "", params.generation + 1), false},
        {"another generation than the session's",
         remoteSignal(params, with([&](auto& d) { d.Generation = params.generation + 1; }), "", params.generation + 1),
         false},
        {"to is not the session's own party", remoteSignal(params, with([](auto& d) { d.To = "dave"; })), false},
        {"incarnations not swapped", remoteSignal(params, with([&](auto& d) {
                                       // The descriptor already holds the swapped pair, so this
                                       // puts the session's own order back: the peer would be
                                       // speaking with our incarnation.
                                       d.FromIncarnationID = params.fromIncarnation;
                                       d.ToIncarnationID = params.toIncarnation;
                                     })),
         false},
        {"a first retire", remoteSignal(params, peerDescriptor(params, "retire")), false},
        {"a first probe-selected", remoteSignal(params, peerDescriptor(params, "probe-selected")), false},
        {"a signal that is not an object",
         lab::remoteSignalCommand(kToken, params.to, params.generation, R"("descriptor")"), false},
        {"the descriptor", remoteSignal(params, good), true},
        // The task is still gathering: the first one still waits.
        {"a second descriptor while the first waits", remoteSignal(params, good), false},
        {"probe-selected repeating the pinned attempt", remoteSignal(params, peerDescriptor(params, "probe-selected")),
         true},
        {"probe-selected with another capability",
         remoteSignal(params, with([](auto& d) { d.Capability = *wire::NewCapability(); }, "probe-selected")), false},
        {"a descriptor with another attempt token",
         remoteSignal(params, with([](auto& d) { d.AttemptToken = "attempt-other"; })), false},
    };
    for (const Step& s : steps) {
      // The steps share one session, so their order counts. Each refusal must leave it as it was,
      // or the valid descriptor further down would fail. The retire and probe-selected steps
      // before that descriptor find nothing pinned yet; those after it are held against its
      // attempt token and capability.
      EXPECT_EQ(h.send(s.command), s.goesOn) << s.name;
    }
    // Nothing of this reached the host but the start's two events.
    EXPECT_EQ(h.sink.summaries(), (std::vector<std::string>{"peer-status probing", "status probing"}));

    // Once the task has taken the descriptor, a repeat is accepted and not
    // used; a retire with the pinned values retires the session.
    ASSERT_TRUE(h.sink.waitFor("peer-status probing", 2));
    EXPECT_TRUE(h.send(remoteSignal(params, good)));
    EXPECT_TRUE(h.send(remoteSignal(params, peerDescriptor(params, "retire"))));
    ASSERT_TRUE(h.sink.waitFor("status unavailable"));
    EXPECT_EQ(h.sink.summaries(),
              (std::vector<std::string>{"peer-status probing", "status probing", "signal descriptor",
                                        "peer-status probing", "peer-status unavailable generation-retired",
                                        "peer-status unavailable direct-unavailable",
                                        "status unavailable direct-unavailable"}));
    EXPECT_EQ(h.ctl->sessionCount(), 0u);
  });
}

// The mapper's Close takes a copy of the lines written so far, which turns the order of two
// actions into something a test can compare: the last line of that copy must be the retire. The
// close count is read right after send() returns, without waiting, so the closing must happen
// within the command. The three final events are compared once the task's last report, the plain
// status, has arrived.
TEST(SessionControllerTest, RetireIsWrittenBeforeTheSessionCloses) {
  IN_SESSION_NETNS({
    Host h;
    const StartParams params;
    ASSERT_TRUE(h.send(lab::startCommand(kToken, params)));
    ASSERT_TRUE(h.sink.waitFor("signal descriptor"));
    ASSERT_TRUE(h.send(remoteSignal(params, peerDescriptor(params))));
    ASSERT_TRUE(h.sink.waitFor("peer-status probing", 2));
    ASSERT_TRUE(h.send(lab::retireCommand(kToken, params.to, params.generation)));
    // The port mapper is closed after the retire was written, and before the
    // engine, whose closing wakes the probing task.
    auto mapper = h.mapper(0);
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(mapper->closes(), 1);
    const auto atClose = mapper->linesAtClose();
    ASSERT_FALSE(atClose.empty());
    EXPECT_NE(atClose.back().find("generation-retired"), std::string::npos) << atClose.back();
    ASSERT_TRUE(h.sink.waitFor("status unavailable"));
    const auto all = h.sink.summaries();
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"peer-status unavailable generation-retired",
                                        "peer-status unavailable direct-unavailable",
                                        "status unavailable direct-unavailable"}));
  });
}

// The wait names the full "direct-unavailable" summary, as the retire's own "generation-retired"
// event would satisfy a shorter prefix. Five peer events are due: two probing and one retired for
// the old generation in fixed order, then its late report and the new start in either order. The
// second session starts slowly, so it adds no further peer event meanwhile.
TEST(SessionControllerTest, LateReportsOfAnOldGenerationLeaveTheNewSession) {
  IN_SESSION_NETNS({
    Host h;
    StartParams first;
    ASSERT_TRUE(h.send(lab::startCommand(kToken, first)));
    ASSERT_TRUE(h.sink.waitFor("signal descriptor"));
    ASSERT_TRUE(h.send(remoteSignal(first, peerDescriptor(first))));
    ASSERT_TRUE(h.sink.waitFor("peer-status probing", 2));
    StartParams second = slowStart();
    second.generation = first.generation + 1;
    // The retire wakes the old task; the new start for the same peer comes
    // right behind it.
    ASSERT_TRUE(h.send(lab::retireCommand(kToken, first.to, first.generation)));
    ASSERT_TRUE(h.send(lab::startCommand(kToken, second)));
    ASSERT_TRUE(h.sink.waitFor("peer-status unavailable direct-unavailable"));
    ASSERT_TRUE(h.sink.waitFor("status unavailable direct-unavailable"));
    EXPECT_EQ(h.ctl->sessionCount(), 1u);
    // Each report names its own generation: the old one's end, the new
    // one's start.
    std::vector<std::string> peerEvents;
    for (const std::string& line : h.sink.lines()) {
      // Summaries leave out the generation, which is the point of this check, so the raw lines are
      // parsed again.
      auto m = parseObject(line);
      ASSERT_TRUE(m.has_value());
      if (stringValue(rawValue(*m, "type")) != kPeerStatusType) continue;
      const std::string reason = stringValue(rawValue(*m, "reason"));
      // The generation is taken as raw JSON text, a bare number, and so compares directly with
      // to_string. A probing event yields an empty reason and no trailing space: generation 7
      // would give "7 probing", and after a retire "7 unavailable generation-retired".
      peerEvents.push_back(std::string(rawValue(*m, "generation")) + " " + stringValue(rawValue(*m, "status")) +
                           (reason.empty() ? "" : " " + reason));
    }
    const std::string g1 = std::to_string(first.generation), g2 = std::to_string(second.generation);
    ASSERT_EQ(peerEvents.size(), 5u) << ::testing::PrintToString(peerEvents);
    EXPECT_EQ(std::vector<std::string>(peerEvents.begin(), peerEvents.begin() + 3),
              (std::vector<std::string>{g1 + " probing", g1 + " probing", g1 + " unavailable generation-retired"}));
    // The old task's late report and the new start may come in either order.
    EXPECT_THAT(std::vector<std::string>(peerEvents.begin() + 3, peerEvents.end()),
                ::testing::UnorderedElementsAre(g1 + " unavailable direct-unavailable", g2 + " probing"));

    // A failure report of a session object that is not the registered one
    // (same peer) does not remove the registered session; an over-long
    // reason is replaced, one of 96 bytes is kept.
    auto stray = std::make_shared<PeerSession>(first.to, first.from, peerDescriptor(first), nullptr, nullptr);
    h.ctl->failSession(stray, std::string(97, 'r'));
    h.ctl->failSession(stray, std::string(96, 'r'));
    EXPECT_EQ(h.ctl->sessionCount(), 1u);
    const auto all = h.sink.summaries();
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
              (std::vector<std::string>{"peer-status unavailable direct-unavailable",
                                        "status unavailable direct-unavailable",
                                        "peer-status unavailable " + std::string(96, 'r'),
                                        "status unavailable " + std::string(96, 'r')}));
  });
}

// The counts in the waits add up over all sessions of a. A session yields two peer-status probing
// events, at its start and when the peer's descriptor is taken, so the second session brings the
// total to 4. Each start yields one plain status probing event, so the fourth start is seen as the
// fourth. Waiting for these pins every session to its phase before closeAll, after which the
// number of lines must not change.
TEST(SessionControllerTest, CloseAllReleasesSessionsInEveryPhaseWithoutEvents) {
  IN_SESSION_NETNS({
    Host a, b;
    // Connected: a and b are each other's peer.
    StartParams paramsA;
    StartParams paramsB = paramsA.mirrored();
    ASSERT_TRUE(a.send(lab::startCommand(kToken, paramsA)));
    ASSERT_TRUE(b.send(lab::startCommand(kToken, paramsB)));
    ASSERT_TRUE(a.sink.waitFor("signal descriptor") && b.sink.waitFor("signal descriptor"));
    ASSERT_TRUE(b.send(lab::remoteSignalCommand(kToken, paramsA.from, paramsA.generation, a.signal())));
    ASSERT_TRUE(a.send(lab::remoteSignalCommand(kToken, paramsB.from, paramsB.generation, b.signal())));
    ASSERT_TRUE(a.sink.waitFor("status connected") && b.sink.waitFor("status connected"));
    std::optional<lab::Event> loopback;
    for (const std::string& line : a.sink.lines()) {
      // Just one session of this host has connected by now, so one loopback event is expected. It
      // supplies two ports: the relay's from the credentials and the direct socket's from the
      // advertised endpoint. Both are checked again after closeAll, when neither may still be
      // bound.
      auto m = parseObject(line);
      if (m && stringValue(rawValue(*m, "type")) == kLoopbackICEType) loopback = lab::Event{line, *m};
    }
    ASSERT_TRUE(loopback.has_value());
    const auto relayPort = uint64Value(rawValue(loopback->object("credentials"), "port"));
    const auto directPort = uint64Value(rawValue(loopback->object("advertisedLocalEndpoint"), "port"));
    ASSERT_TRUE(relayPort && directPort);

    // Probing, waiting for the peer, gathering.
    StartParams probing = paramsA;
    probing.to = "p-probing";
    ASSERT_TRUE(a.send(lab::startCommand(kToken, probing)));
    ASSERT_TRUE(a.sink.waitFor("signal descriptor", 2));
    ASSERT_TRUE(a.send(remoteSignal(probing, peerDescriptor(probing))));
    ASSERT_TRUE(a.sink.waitFor("peer-status probing", 4));
    StartParams waiting = paramsA;
    waiting.to = "p-waiting";
    ASSERT_TRUE(a.send(lab::startCommand(kToken, waiting)));
    ASSERT_TRUE(a.sink.waitFor("signal descriptor", 3));
    StartParams gathering = slowStart();
    gathering.to = "p-gathering";
    ASSERT_TRUE(a.send(lab::startCommand(kToken, gathering)));
    ASSERT_TRUE(a.sink.waitFor("status probing", 4));

    const size_t before = a.sink.lines().size();
    a.ctl->closeAll();
    EXPECT_TRUE(a.ctl->waitSessionTasks(Clock::now() + 10s));
    EXPECT_EQ(a.sink.lines().size(), before) << "an event after closeAll";
    EXPECT_EQ(a.ctl->sessionCount(), 0u);
    for (size_t i = 0; i < 4; ++i) {
      // Mapper 0 belongs to the connected session, 1 to the probing one, 2 to the one waiting for
      // its peer and 3 to the one still gathering. Exactly one close is due for each, whatever the
      // phase.
      auto m = a.mapper(i);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->closes(), 1) << "mapper " << i;
    }
    // The relay and the direct socket it served are gone.
    EXPECT_FALSE((*ns)->UDPPortBound(static_cast<uint16_t>(*relayPort)));
    EXPECT_FALSE((*ns)->UDPPortBound(static_cast<uint16_t>(*directPort)));
    // The other side was told nothing.
    EXPECT_EQ(b.sink.summaries().back(), "status connected");
  });
}

TEST(PeerSessionTest, CloseActsOnceFromAnyThread) {
  RecordingSink sink;
  auto mapper = std::make_shared<RecordingMapper>(sink);
  auto session = std::make_shared<PeerSession>("bob", "alice", peerDescriptor(StartParams{}), nullptr, mapper);
  // Checked before the close as well, so the raised states at the end can be put down to close()
  // and not to the way a session is built.
  EXPECT_FALSE(session->done().IsRaised());
  EXPECT_FALSE(session->closeContext().IsDone());
  std::vector<std::thread> threads;
  // Four threads race into close(), and one more call follows after they are joined. The mapper
  // must still count a single Close, since all five share one session. The lambda holds the
  // session by reference, which is sound because the threads are joined within this scope.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { session->close(); });
  for (auto& t : threads) t.join();
  session->close();
  EXPECT_EQ(mapper->closes(), 1);
  EXPECT_TRUE(session->done().IsRaised());
  EXPECT_TRUE(session->closeContext().IsDone());
  // A relay that arrives after the close is the caller's to close.
  EXPECT_FALSE(session->setAdapter(nullptr));
}

TEST(ConnectedEventsTest, OrderMembersAndTheFirstFailedWrite) {
  const StartParams params;
  // Made directly and not registered with the controller: it just supplies the names and
  // generation for the events. It has no mapper, as nothing here closes it.
  const auto session = std::make_shared<PeerSession>(params.to, params.from, peerDescriptor(params), nullptr, nullptr);
  // An endpoint without port mapping. Its empty protocol lets the check at the end show that the
  // member is left out of the event, not written as an empty string.
  const wire::Endpoint local{.Type = "host", .Address = "192.0.2.1", .Port = 4000, .Transport = "udp",
                             .MappingProtocol = ""};
  const wire::Endpoint remote{.Type = "port-map", .Address = "203.0.113.9", .Port = 5000, .Transport = "udp",
                              .MappingProtocol = "pcp"};
  const adapter::LoopbackCredentials credentials{.Address = "127.0.0.1", .Port = 3478, .Username = "user-0123456789ab",
                                                 .Password = "pass-0123456789ab", .ExpiresAt = 1'800'000'000'000};
  wire::Descriptor selected = peerDescriptor(params, "probe-selected");

  struct Case {
    const char* name;
    int writes;  // writes that succeed; -1: all
    // Milliseconds added to the current time to give the descriptor's expiry: 60'000 is a minute
    // ahead, -1 is already past.
    int64_t expiresIn;
    std::vector<std::string> want;
    bool ok;
  };
  // The order of the wanted events is the order of writing, and the first failure stops the rest.
  // With 1 permitted write the signal passes and the loopback event fails, so no connected status
  // may follow. In the last case writes are unlimited, and it is the expired descriptor, the first
  // thing to be written, that fails.
  const Case cases[] = {
      {"all four", -1, 60'000,
       {"signal probe-selected", "loopback", "peer-status connected", "status connected"}, true},
      {"the loopback event fails", 1, 60'000, {"signal probe-selected"}, false},
      {"the peer status fails", 2, 60'000, {"signal probe-selected", "loopback"}, false},
      {"an expired descriptor writes nothing", -1, -1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // Set after the Host has been built, so the acknowledgement is already written and does not
    // count against the limit. A new Host for each case also starts with no session events.
    h.sink.failAfter(c.writes);
    // Computed anew for each case, since the descriptor is shared by all of them and the expiry is
    // judged against the clock at the time of the call.
    selected.ExpiresAt = platform::UnixMillis() + c.expiresIn;
    EXPECT_EQ(
        emitConnectedEvents(*h.ctl, platform::UnixMillis(), *session, remote, credentials, local, selected).has_value(),
        c.ok);
    EXPECT_EQ(h.sink.summaries(), c.want);
    // Lifts the limit before the Host is destroyed, so its closing runs with a working sink.
    h.sink.failAfter(-1);
  }

  Host h;
  selected.ExpiresAt = platform::UnixMillis() + 60'000;
  ASSERT_TRUE(
      emitConnectedEvents(*h.ctl, platform::UnixMillis(), *session, remote, credentials, local, selected).has_value());
  const auto lines = h.sink.lines();
  ASSERT_EQ(lines.size(), 5u);  // the acknowledgement, then the four
  // Index 2, because lines() keeps the acknowledgement that summaries() drops: 0 is the
  // acknowledgement, 1 the probe-selected signal and 2 the loopback event.
  auto loopback = parseObject(lines[2]);
  ASSERT_TRUE(loopback.has_value());
  // The endpoints keep their own member order; the credentials are in name
  // order.
  EXPECT_EQ(rawValue(*loopback, "selectedRemoteEndpoint"),
            R"({"type":"port-map","address":"203.0.113.9","port":5000,"transport":"udp","mappingProtocol":"pcp"})");
  // Raw text is compared, so member order and the absence of spaces count. This one ends after
  // transport, as the local endpoint has no mapping protocol, while the remote one above ends with
  // "pcp".
  EXPECT_EQ(rawValue(*loopback, "advertisedLocalEndpoint"),
            R"({"type":"host","address":"192.0.2.1","port":4000,"transport":"udp"})");
  // Sorted by name, expiresAt comes second although the struct has it last. The expiry must appear
  // as a plain integer with all 13 digits, not in exponent form.
  EXPECT_EQ(rawValue(*loopback, "credentials"),
            R"({"address":"127.0.0.1","expiresAt":1800000000000,"password":"pass-0123456789ab","port":3478,)"
            R"("username":"user-0123456789ab"})");
  EXPECT_EQ(rawValue(*loopback, "peerId"), "\"" + params.to + "\"");
  // The generation is a bare number in the event, whereas the peer ID above is a quoted string.
  EXPECT_EQ(rawValue(*loopback, "generation"), std::to_string(params.generation));
}

}  // namespace
}  // namespace orbelune::cmd
