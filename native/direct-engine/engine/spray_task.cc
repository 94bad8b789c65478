// The port-spray search during an attempt (spray.h): the easy side's tries
// at random ports of the peer's public IP, the hard side's extra sockets,
// their rounds of requests and the one task that reads them all.
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/spray.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"

namespace orbelune::engine {

using platform::MutexLock;
using platform::UDPAddr;
using platform::UDPSocket;

namespace {

// As the train: the first requests leave once the reader reads.
constexpr platform::Millis kSprayStartDelay{20};
// The hard side sends this many requests per millisecond within a round.
constexpr int kHardSendsPerMillisecond = 2;
constexpr size_t kReadBufferSize = 2048;

// Index of the first IPv4 "srflx" endpoint in the list, if any.
std::optional<uint8_t> firstSrflx(const std::vector<wire::Endpoint>& endpoints) {
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto ip = platform::IPAddr::Parse(endpoints[i].Address);
    if (endpoints[i].Type == wire::kEndpointSrflx && ip && ip->Unmap().Is4() && wire::isPublicIPv4(ip->Unmap())) {
      return static_cast<uint8_t>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

bool Engine::isSprayLiveLocked(const std::shared_ptr<platform::Signal>& done) const {
  return !closed_ && !handedOff_ && state_.Status == kRouteProbing && probeDone_ == done;
}

void Engine::closeSpraySocketsLocked(const platform::PacketConn* keep) {
  size_t closed = 0;
  std::erase_if(spraySockets_, [&](const std::shared_ptr<UDPSocket>& s) {
    if (s.get() == keep) return false;
    (void)s->Close();
    ++closed;
    return true;
  });
  releaseSpraySockets(closed);
}

std::optional<std::array<uint8_t, wire::kProbeSize>> Engine::bookSprayRequest(
    const std::shared_ptr<platform::Signal>& done, uint8_t localIndex, uint8_t remoteIndex) {
  MutexLock lock(mu_);
  if (!isSprayLiveLocked(done) || sprayPending_ >= kMaxSprayPending) return std::nullopt;
  auto booked = bookExtraRequestLocked(localIndex, remoteIndex, clock_->UnixMillis());
  if (!booked) return std::nullopt;
  ++sprayPending_;
  return *booked;
}

void Engine::sprayTask(std::shared_ptr<platform::Signal> done, SprayRole role) {
  if (!clock_->Sleep(closeCtx_, kSprayStartDelay)) return;
  // Both sides aim at the peer's one public endpoint (the easy side at its
  // IP only) and name their first srflx endpoints in their requests.
  SprayTarget target;
  {
    MutexLock lock(mu_);
    const auto peer = firstSrflx(remote_.Endpoints);
    if (!peer) return;
    target.remoteIndex = *peer;
    target.peer = wire::endpointToUDPAddr(remote_.Endpoints[*peer]);
    target.localIndex = firstSrflx(local_.Endpoints).value_or(0);
  }
  if (role == SprayRole::kEasy) easySpray(done, target);
  if (role == SprayRole::kHard) hardSpray(done, target);
}

void Engine::easySpray(const std::shared_ptr<platform::Signal>& done, const SprayTarget& target) {
  // Every try goes to the peer's one public IP, which it published itself,
  // and to a port above the services' range.
  auto ports = randomSprayPorts(kMaxEasySprayProbes);
  if (!ports) return;
  for (size_t i = 0; i < ports->size(); ++i) {
    auto packet = bookSprayRequest(done, target.localIndex, target.remoteIndex);
    if (!packet) return;
    (void)conn_->WriteTo(*packet, UDPAddr{target.peer.ip.Unmap(), (*ports)[i]});
    if (!clock_->Sleep(closeCtx_, easySprayGap(i))) return;
  }
}

void Engine::hardSpray(const std::shared_ptr<platform::Signal>& done, const SprayTarget& target) {
  // The extra sockets are bound like the session's: its address (a
  // wildcard) and family, a port of the system's choice.
  const UDPAddr local = conn_->LocalAddr();
  const auto family = local.ip.Is4() ? platform::BindFamily::kIPv4 : platform::BindFamily::kDualStack;
  const size_t granted = acquireSpraySockets(kMaxSpraySockets);
  std::vector<std::shared_ptr<UDPSocket>> sockets;
  for (size_t i = 0; i < granted; ++i) {
    auto s = platform::BindUDP(UDPAddr{local.ip, 0}, family);
    if (!s) break;
    sockets.push_back(std::move(*s));
  }
  releaseSpraySockets(granted - sockets.size());
  if (sockets.empty()) return;
  {
    MutexLock lock(mu_);
    if (!isSprayLiveLocked(done)) {
      for (const auto& s : sockets) (void)s->Close();
      releaseSpraySockets(sockets.size());
      return;
    }
    spraySockets_ = sockets;
    sprayReaderDone_ = platform::Signal();
    try {
      sprayReaderTask_ = std::thread([this, readerDone = *sprayReaderDone_] { sprayReadLoop(readerDone); });
    } catch (const std::system_error&) {
      sprayReaderDone_->Raise();
      closeSpraySocketsLocked(nullptr);
      return;
    }
  }
  // One request from every socket a round, paced; the rounds keep the
  // mappings open while the peer may still be trying.
  for (int round = 0; round < kHardSprayRounds; ++round) {
    const auto roundStart = clock_->Now();
    for (size_t k = 0; k < sockets.size(); ++k) {
      auto packet = bookSprayRequest(done, target.localIndex, target.remoteIndex);
      if (!packet) return;
      (void)sockets[k]->WriteTo(*packet, target.peer);
      if ((k + 1) % kHardSendsPerMillisecond == 0 && !clock_->Sleep(closeCtx_, platform::Millis(1))) return;
    }
    const auto spent = std::chrono::duration_cast<platform::Millis>(clock_->Now() - roundStart);
    if (round + 1 < kHardSprayRounds && !clock_->Sleep(closeCtx_, std::max(kHardSprayRoundGap - spent, platform::Millis(0)))) {
      return;
    }
  }
}

void Engine::sprayReadLoop(platform::Signal readerDone) {
  std::vector<uint8_t> buf(kReadBufferSize);
  for (;;) {
    std::vector<std::shared_ptr<UDPSocket>> sockets;
    {
      MutexLock lock(mu_);
      if (closed_ || handedOff_ || spraySockets_.empty() ||
          (state_.Status != kRouteProbing && state_.Status != kRouteConnected)) {
        break;
      }
      sockets = spraySockets_;
    }
    std::vector<UDPSocket*> raw;
    raw.reserve(sockets.size());
    for (const auto& s : sockets) raw.push_back(s.get());
    auto got = UDPSocket::ReadFromAny(raw, buf);
    if (!got) {
      // A socket closed or woken: the list or the state changed.
      if (platform::Is(got.error(), platform::ErrConnClosed()) ||
          platform::Is(got.error(), platform::ErrReadTimeout())) {
        continue;
      }
      break;
    }
    const std::shared_ptr<platform::PacketConn> via = sockets[got->index];
    (void)handleProbe(std::span<const uint8_t>(buf.data(), got->read.n), got->read.source, clock_->UnixMillis(),
                      via);
  }
  readerDone.Raise();
}

}  // namespace orbelune::engine
