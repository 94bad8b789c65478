#include "testing/two_host_lab.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "platform/netaddr.h"
#include "testing/netns_socket.h"

namespace orbelune::cmd::lab {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::UDPAddr;
using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<TwoHostLab>> TwoHostLab::Create() {
  std::unique_ptr<TwoHostLab> lab(new TwoHostLab());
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

Result<std::unique_ptr<testing::STUNResponder>> TwoHostLab::StartSTUN(const testing::Netns& ns,
                                                                    testing::STUNResponderOptions options) {
  Result<std::unique_ptr<testing::STUNResponder>> out = Fail(Error::New("STUN server not started"));
  if (auto st = testing::RunInNetns(ns, [&] { out = testing::STUNResponder::Start(std::move(options)); }); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<EnginePair> startPair(std::string tokenA, std::string tokenB, StartParams paramsA) {
  EnginePair p;
  auto net = TwoHostLab::Create();
  if (!net) return Fail(net.error());
  p.net = std::move(*net);
  auto a = EngineHost::Start(p.net->A(), std::move(tokenA));
  if (!a) return Fail(a.error());
  auto b = EngineHost::Start(p.net->B(), std::move(tokenB));
  if (!b) return Fail(b.error());
  p.a = std::move(*a);
  p.b = std::move(*b);
  p.paramsA = std::move(paramsA);
  p.paramsB = p.paramsA.mirrored();
  p.paramsB.stunURLs = {std::string("stun:") + TwoHostLab::kAddressB + ":3478"};
  if (auto st = p.a->send(startCommand(p.a->token(), p.paramsA)); !st) return Fail(st.error());
  if (auto st = p.b->send(startCommand(p.b->token(), p.paramsB)); !st) return Fail(st.error());
  return p;
}

Result<std::chrono::nanoseconds> connectPair(EngineHost& a, const StartParams& paramsA, EngineHost& b,
                                             const StartParams& paramsB, RelayTiming timing, Millis timeout) {
  auto signalA = a.waitFor("signal descriptor", timeout);
  if (!signalA) return Fail(signalA.error());
  auto signalB = b.waitFor("signal descriptor", timeout);
  if (!signalB) return Fail(signalB.error());
  return connectPublished(a, paramsA, *signalA, b, paramsB, *signalB, timing, timeout);
}

Result<std::chrono::nanoseconds> connectPublished(EngineHost& a, const StartParams& paramsA, const Event& signalA,
                                                  EngineHost& b, const StartParams& paramsB, const Event& signalB,
                                                  RelayTiming timing, Millis timeout) {
  // A's descriptor goes to B as a remote signal from A, and back.
  const std::string toB = remoteSignalCommand(b.token(), paramsA.from, paramsA.generation, signalA.raw("signal"));
  const std::string toA = remoteSignalCommand(a.token(), paramsB.from, paramsB.generation, signalB.raw("signal"));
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

}  // namespace orbelune::cmd::lab
