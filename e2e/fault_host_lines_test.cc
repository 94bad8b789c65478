// Broken host lines against the real executable, while it holds what a line
// that ends it must release: each line goes to an engine of its own behind a
// home gateway (testing::GatewayLab) with two sessions, one connected to an
// engine on the internet and carrying a TURN client's allocation on its
// loopback relay, one waiting for its peer, each with a gateway mapping.
// Every line must end the engine by itself (standard input stays open),
// with status 0, nothing on standard error, no event after the line (a
// status request follows it), and the gateway's mappings, the session
// sockets and the relay gone by the time the process has exited.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/gateway_lab.h"
#include "testing/gateway_pair.h"
#include "testing/host_channel.h"
#include "testing/host_commands.h"
#include "wire/capability.h"

namespace orbelune::cmd {
namespace {

using namespace std::chrono_literals;
using lab::EngineHost;
using lab::Event;
using lab::StartParams;

const std::string kTokenA = "HostLinesHostA_0123456789abcdefghij";
const std::string kTokenB = "HostLinesHostB_0123456789abcdefghij";

// An engine holding two sessions, as the file comment says.
struct LoadedEngine {
  lab::ConnectedGatewayPair c;
  lab::WaitingSession carol;
};

// Both sessions live for nearly the longest expiry a start may ask for, so
// that they outlast their engine's set-up and its turn on a slow machine.
constexpr auto kSessionLife = 110s;

platform::Result<LoadedEngine> load(const testing::GatewayLab& gw) {
  StartParams params;
  params.expiresAt = platform::UnixMillis() + std::chrono::duration_cast<std::chrono::milliseconds>(kSessionLife).count();
  auto c = lab::connectBehindGateway(gw, kTokenA, kTokenB, params);
  if (!c) return platform::Fail(c.error());
  auto carol = lab::startWaiting(*c->pair.a, gw, kSessionLife);
  if (!carol) return platform::Fail(carol.error());
  return LoadedEngine{std::move(*c), std::move(*carol)};
}

// One bad line, made for the engine it goes to (some repeat or bend what
// its sessions published); without its line feed.
struct BadLine {
  const char* name;
  std::function<std::string(const LoadedEngine&)> line;
};

BadLine fixed(const char* name, std::string line) {
  return {name, [line = std::move(line)](const LoadedEngine&) { return line; }};
}

std::string command(const std::string& type, const std::string& members = "") {
  return R"({"v":1,"type":")" + type + R"(","token":")" + kTokenA + "\"" + members + "}";
}
const std::string kStatusRequest = command("native-direct-status-request-v1");

std::string retire(const std::string& peer, const std::string& generation, const std::string& extra = "") {
  return command("native-direct-retire-v1", R"(,"peerId":)" + peer + R"(,"generation":)" + generation + extra);
}

// Sets every engine up (a few at a time: their sessions gather together),
// sends each its line, and checks what held; records it for the report.
void refuseEach(const std::vector<BadLine>& lines, const std::string& sent) {
  // PCP and NAT-PMP only: the daemon serves UPnP's HTTP requests one after
  // the other, and with many sessions searching at once some would find no
  // gateway within their search window.
  auto gw = testing::GatewayLab::Start({.upnp = false});
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  // Each few engines are set up right before their lines go out: their
  // sessions expire a while after their start, however slow the machine.
  constexpr size_t kAtOnce = 3;
  std::vector<std::optional<platform::Result<LoadedEngine>>> engines(lines.size());
  int cleanExits = 0;
  size_t stderrBytes = 0, bytesAfter = 0, mappingsBefore = 0, mappingsAfter = 0, boundAfter = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i % kAtOnce == 0) {
      std::vector<std::jthread> loading;
      for (size_t j = i; j < std::min(lines.size(), i + kAtOnce); ++j) {
        loading.emplace_back([&, j] { engines[j] = load(**gw); });
      }
    }
    SCOPED_TRACE(lines[i].name);
    ASSERT_TRUE(engines[i]->has_value()) << engines[i]->error().Message();
    LoadedEngine& e = **engines[i];
    const std::set<uint16_t> ports = {lab::sessionPort(e.c.signalA), e.carol.port};
    const uint16_t relayPort = lab::loopbackPort(e.c.loopbackA);
    std::set<uint16_t> forwarded = lab::forwardedLocalPorts(**gw);
    ASSERT_TRUE(std::includes(forwarded.begin(), forwarded.end(), ports.begin(), ports.end()))
        << "the sessions lost their gateway mappings: " << ::testing::PrintToString(ports) << ", forwarded "
        << ::testing::PrintToString(forwarded);
    mappingsBefore += ports.size();

    // The line is refused before the status request after it is read. An
    // over-long line is refused while the engine still reads it, so the
    // write may fail.
    static_cast<void>(e.c.pair.a->process().Write(lines[i].line(e) + "\n" + kStatusRequest + "\n"));
    const auto o = e.c.pair.a->finish(20s);
    lab::expectCleanExit(o);
    EXPECT_EQ(o.out, "") << "events after the line";
    for (uint16_t port : ports) {
      const bool ended = lab::forwardEnds(**gw, port);
      EXPECT_TRUE(ended) << "a mapping outlived the engine";
      mappingsAfter += !ended;
    }
    for (uint16_t port : {*ports.begin(), *ports.rbegin(), relayPort}) {
      EXPECT_FALSE((*gw)->Client().UDPPortBound(port)) << "port " << port << " is still bound";
      boundAfter += (*gw)->Client().UDPPortBound(port);
    }
    cleanExits += o.exited && o.exitStatus == 0;
    stderrBytes += o.err.size();
    bytesAfter += o.out.size();
    lab::expectCleanExit(e.c.pair.b->finish(20s));
  }
  lab::recordFault(sent + "; each of the " + std::to_string(lines.size()) +
                       " lines, then a status request, to an engine of its own holding a connected session with an "
                       "allocated relay and a waiting session, both mapped on the gateway",
                   std::to_string(cleanExits) + "/" + std::to_string(lines.size()) +
                       " engines left by themselves with status 0; " + std::to_string(stderrBytes) +
                       " bytes on standard error, " + std::to_string(bytesAfter) +
                       " bytes of events after the line; gateway mappings " + std::to_string(mappingsBefore) +
                       " before -> " + std::to_string(mappingsAfter) + " at exit; " + std::to_string(boundAfter) +
                       " session or relay ports still bound");
}

TEST(FaultHostLinesTest, LinesThatCannotBeFramed) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  const std::string padded = kStatusRequest + std::string(16384 - kStatusRequest.size(), ' ');
  refuseEach(
      {
          fixed("16384 bytes and a line feed", padded),
          fixed("a line of 1 MiB", "{" + std::string(1 << 20, 'x')),
          fixed("an empty line", ""),
          fixed("a carriage return alone", "\r"),
          fixed("a NUL byte between members", R"({"v":1,)" + std::string(1, '\0') + kStatusRequest.substr(7)),
          fixed("a byte that is not UTF-8 between members", R"({"v":1,)" "\xff" + kStatusRequest.substr(7)),
          fixed("a type with a byte that is not UTF-8", command("native-direct-status-request-v1\xff")),
          fixed("a peer identifier with an overlong quote", retire("\"bob\xc0\xa2\"", "7")),
          fixed("a peer identifier cut inside a character", retire("\"bob\xe2\x82\"", "7")),
          fixed("a peer identifier that is a lone surrogate", retire(R"("\ud800")", "7")),
      },
      "lines the reader or the UTF-8 rules refuse");
}

TEST(FaultHostLinesTest, LinesThatAreNotOneStrictObject) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  const std::string body = kStatusRequest.substr(1, kStatusRequest.size() - 2);  // the members alone
  refuseEach(
      {
          fixed("an array", "[" + kStatusRequest + "]"),
          fixed("a string", R"("native-direct-status-request-v1")"),
          fixed("a number", "1"),
          fixed("null", "null"),
          fixed("two objects", kStatusRequest + kStatusRequest),
          fixed("an object without its closing brace", "{" + body),
          fixed("a member twice", "{" + body + R"(,"v":1})"),
          fixed("a member and its escaped twin", "{" + body + R"(,"\u0076":1})"),
          fixed("an empty member name", "{" + body + R"(,"":1})"),
          fixed("a member name without quotes", "{v:1," + body.substr(6) + "}"),
          fixed("a trailing comma", "{" + body + ",}"),
          fixed("v with a leading zero", R"({"v":01,)" + body.substr(6) + "}"),
          fixed("a member nested 8000 arrays deep", "{" + body + R"(,"x":)" + std::string(8000, '[') +
                                                        std::string(8000, ']') + "}"),
          fixed("16000 arrays opened and never closed", "{" + body + R"(,"x":)" + std::string(16000, '[')),
      },
      "lines that are not one strict JSON object");
}

TEST(FaultHostLinesTest, LinesThatFailTheEnvelopeOrTheirType) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  std::string otherToken = kTokenA;
  otherToken.back() = otherToken.back() == 'j' ? 'k' : 'j';
  const std::string statusType = R"("type":"native-direct-status-request-v1")";
  auto withV = [&](const std::string& v) { return R"({"v":)" + v + "," + statusType + R"(,"token":")" + kTokenA + "\"}"; };
  refuseEach(
      {
          fixed("a token that differs in its last character",
                R"({"v":1,)" + statusType + R"(,"token":")" + otherToken + "\"}"),
          fixed("no token", R"({"v":1,)" + statusType + "}"),
          fixed("the token as a number", R"({"v":1,)" + statusType + R"(,"token":12345678901234567890123456789012})"),
          fixed("v as 1.0", withV("1.0")),
          fixed("v as 1e0", withV("1e0")),
          fixed("v as a string", withV(R"("1")")),
          fixed("v as true", withV("true")),
          fixed("v 2", withV("2")),
          fixed("an unknown type", command("native-direct-bogus-v1")),
          fixed("the type in capitals", command("NATIVE-DIRECT-STATUS-REQUEST-V1")),
          fixed("no type", R"({"v":1,"token":")" + kTokenA + "\"}"),
          fixed("a second hello", R"({"v":1,"type":"direct-shell-hello-v1","token":")" + kTokenA +
                                      R"(","platform":"desktop","engine":"orbelune-native-direct","policy":"direct-only"})"),
          fixed("an ack with an unknown member", command("native-direct-ack-v1", R"(,"peerId":"bob")")),
          fixed("a status request with an unknown member", command("native-direct-status-request-v1", R"(,"x":1)")),
      },
      "lines whose envelope or type the control loop refuses");
}

// The peer's published descriptor with its capability replaced.
std::string withOtherCapability(std::string signal) {
  const std::string key = R"("capability":")";
  const size_t at = signal.find(key) + key.size();
  return signal.replace(at, 43, wire::NewCapability().value_or(std::string(43, 'A')));
}

TEST(FaultHostLinesTest, SessionCommandsTheHandlersRefuse) {
  ORBELUNE_SKIP_WITHOUT_GATEWAY_LAB();
  auto peerSignal = [](const LoadedEngine& e) { return std::string(e.c.pair.b->history()[2].raw("signal")); };
  auto start = [](auto edit) {
    return [edit](const LoadedEngine&) {
      StartParams params;
      params.to = "dave";
      params.toIncarnation = "inc-dave";
      params.stunURLs = {lab::gatewayLabSTUN()};
      edit(params);
      return lab::startCommand(kTokenA, params);
    };
  };
  refuseEach(
      {
          fixed("a retire with an unknown member", retire(R"("bob")", "7", R"(,"x":1)")),
          fixed("a retire without a peer", command("native-direct-retire-v1", R"(,"generation":7)")),
          fixed("a retire of generation 0", retire(R"("bob")", "0")),
          fixed("a retire of generation 2^64", retire(R"("bob")", "18446744073709551616")),
          fixed("a retire of generation 7.0", retire(R"("bob")", "7.0")),
          fixed("a retire of generation 7e0", retire(R"("bob")", "7e0")),
          fixed("a retire of generation -7", retire(R"("bob")", "-7")),
          fixed("a retire of generation \"7\"", retire(R"("bob")", R"("7")")),
          {"a start with an unknown member",
           [](const LoadedEngine&) {
             StartParams params;
             params.to = "dave";
             std::string line = lab::startCommand(kTokenA, params);
             return line.insert(line.size() - 1, R"(,"platform":"desktop")");
           }},
          {"a start expiring 121 s ahead",
           start([](StartParams& s) { s.expiresAt = platform::UnixMillis() + 121'000; })},
          {"a start with five STUN servers", start([](StartParams& s) {
             s.stunURLs = {"stun:203.0.113.10:1", "stun:203.0.113.10:2", "stun:203.0.113.10:3", "stun:203.0.113.10:4",
                           "stun:203.0.113.10:5"};
           })},
          {"a remote signal for a peer without a session",
           [&](const LoadedEngine& e) { return lab::remoteSignalCommand(kTokenA, "dave", 7, peerSignal(e)); }},
          {"the session's own descriptor sent back",
           [](const LoadedEngine& e) {
             return lab::remoteSignalCommand(kTokenA, "bob", 7, e.c.signalA.raw("signal"));
           }},
          {"the peer's descriptor under another generation",
           [&](const LoadedEngine& e) { return lab::remoteSignalCommand(kTokenA, "bob", 8, peerSignal(e)); }},
          {"the peer's descriptor again with another capability",
           [&](const LoadedEngine& e) {
             return lab::remoteSignalCommand(kTokenA, "bob", 7, withOtherCapability(peerSignal(e)));
           }},
          {"a first remote signal that retires",
           [](const LoadedEngine& e) {
             return lab::remoteSignalCommand(kTokenA, "carol", e.carol.params.generation,
                                             lab::scriptedPeerSignal(e.carol.params, "", 60s, "retire"));
           }},
          {"an expired remote descriptor",
           [](const LoadedEngine& e) {
             return lab::remoteSignalCommand(kTokenA, "carol", e.carol.params.generation,
                                             lab::scriptedPeerSignal(e.carol.params, "203.0.113.10:9", -1s));
           }},
          {"a remote signal whose descriptor is a string",
           [](const LoadedEngine&) {
             return lab::remoteSignalCommand(kTokenA, "bob", 7, "\"" + kTokenB + "\"");
           }},
      },
      "commands for sessions that their handlers refuse");
}

}  // namespace
}  // namespace orbelune::cmd
