#include "platform/turn/server.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/stun/channel_data.h"
#include "platform/turn/server_state.h"

namespace orbelune::platform::turn {

using namespace std::chrono_literals;

const Error& ErrInvalidConfig() {
  static const Error& e = Error::Fixed("turn: invalid server configuration");
  return e;
}

const Error& ErrAddressFamilyNotSupported() {
  static const Error& e = Error::Fixed("turn: address family not supported");
  return e;
}

const Error& ErrEvenPortUnavailable() {
  static const Error& e = Error::Fixed("turn: even port unavailable");
  return e;
}

namespace {

const Error& errThreadStart() {
  static const Error& e = Error::Fixed("turn: cannot start thread");
  return e;
}

// RFC 8656 sections 3.2, 9 and 12; the nonce lifetime is ours.
constexpr MonoClock::duration kDefaultAllocationLifetime = 600s;
constexpr MonoClock::duration kMaxAllocationLifetime = 3600s;
constexpr MonoClock::duration kDefaultPermissionLifetime = 300s;
constexpr MonoClock::duration kDefaultChannelLifetime = 600s;
constexpr MonoClock::duration kDefaultNonceLifetime = 600s;

MonoClock::duration orDefault(MonoClock::duration d, MonoClock::duration fallback) {
  return d > MonoClock::duration::zero() ? d : fallback;
}

// Joins a thread, unless it is the calling one: a thread that closes its
// own server cannot wait for itself, and holds the state alive until it
// returns.
void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

size_t UDPAddrHash::operator()(const UDPAddr& a) const noexcept {
  // FNV-1a over the 16-byte address and the port.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (uint8_t b : a.ip.Bytes16()) mix(b);
  mix(static_cast<uint8_t>(a.port >> 8));
  mix(static_cast<uint8_t>(a.port));
  return static_cast<size_t>(h);
}

Result<std::unique_ptr<Server>> Server::New(ServerConfig config) {
  const bool negative = config.allocationLifetime < MonoClock::duration::zero() ||
                        config.permissionLifetime < MonoClock::duration::zero() ||
                        config.channelBindLifetime < MonoClock::duration::zero() ||
                        config.nonceLifetime < MonoClock::duration::zero();
  if (!config.listener.conn || !config.listener.relayAddressGenerator || config.realm.empty() ||
      !config.authHandler || negative) {
    return Fail(ErrInvalidConfig());
  }
  if (auto st = config.listener.relayAddressGenerator->Validate(); !st) return Fail(st.error());
  auto nonces = NonceSource::New(orDefault(config.nonceLifetime, kDefaultNonceLifetime));
  if (!nonces) return Fail(nonces.error());

  Lifetimes lt;
  lt.allocationMax = orDefault(config.allocationLifetime, kMaxAllocationLifetime);
  lt.allocationDefault = std::min(kDefaultAllocationLifetime, lt.allocationMax);
  lt.permission = orDefault(config.permissionLifetime, kDefaultPermissionLifetime);
  lt.channel = orDefault(config.channelBindLifetime, kDefaultChannelLifetime);
  lt.channelQuarantine = lt.channel / 2;

  auto state = std::make_shared<ServerState>(std::move(config), lt, std::move(*nonces));
  try {
    state->Start();
  } catch (const std::system_error&) {
    return Fail(errThreadStart());
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { (void)Close(); }

Status Server::Close() { return state_->Close(); }

UDPAddr Server::LocalAddr() const { return state_->LocalAddr(); }

ServerState::ServerState(ServerConfig config, Lifetimes lifetimes, NonceSource nonces)
    : config_(std::move(config)), lifetimes_(lifetimes), nonces_(std::move(nonces)) {
  in_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxBatch * kMaxDatagram);
  for (size_t i = 0; i < kMaxBatch; ++i) inMsgs_[i].buf = std::span<uint8_t>(&in_[i * kMaxDatagram], kMaxDatagram);
  out_.resize(stun::kMaxMessageSize);
}

void ServerState::Start() {
  listener_ = std::thread([self = shared_from_this()] { self->listenLoop(); });
}

Status ServerState::Close() {
  std::vector<std::shared_ptr<Allocation>> allocations;
  std::vector<RelayTask> relays;
  {
    MutexLock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    for (auto& [client, a] : allocations_) allocations.push_back(std::move(a));
    allocations_.clear();
    relays = std::move(relays_);
    relays_.clear();
  }
  // Closing the sockets wakes the threads blocked on them.
  Status st = config_.listener.conn->Close();
  for (const auto& a : allocations) (void)a->Relay().conn->Close();
  joinOrDetach(listener_);
  for (RelayTask& t : relays) joinOrDetach(t.thread);
  return st;
}

void ServerState::listenLoop() {
  PacketConn& conn = *config_.listener.conn;
  for (;;) {
    auto got = conn.ReadBatch(inMsgs_);
    // One clock reading serves the whole batch.
    const MonoTime now = MonoClock::now();
    if (!got) {
      if (Is(got.error(), ErrConnClosed())) return;
      if (Is(got.error(), ErrReadTimeout())) {
        sweep(now);
        continue;
      }
      // Anything else is taken as transient, unless the server is closing.
      MutexLock lock(mu_);
      if (closed_) return;
      continue;
    }
    if (deadline_ && now >= *deadline_) sweep(now);
    handleBatch(std::span(inMsgs_).first(*got), now);
  }
}

void ServerState::handleBatch(std::span<const ReadMessage> msgs, MonoTime now) {
  for (const ReadMessage& m : msgs) {
    // A datagram larger than any STUN message or ChannelData we accept.
    if (m.result.truncated) continue;
    const std::span<const uint8_t> data = m.buf.first(m.result.n);
    const UDPAddr& source = m.result.source;
    // ChannelData and STUN differ in their first two bits (RFC 8656 section 12).
    if (stun::IsChannelData(data)) {
      queueChannelData(data, source, now);
      continue;
    }
    if (!stun::IsMessage(data)) continue;
    auto msg = stun::Message::Decode(data);
    if (!msg) continue;
    switch (msg->Type().cls) {
      case stun::Class::kRequest:
        flushOutbound(now);
        handleRequest(*msg, source, now);
        break;
      case stun::Class::kIndication:
        if (msg->Type().method == stun::Method::kSend) queueSend(*msg, source, now);
        break;
      default:
        break;  // responses are not for a server
    }
  }
  flushOutbound(now);
}

std::shared_ptr<Allocation> ServerState::findAllocation(const UDPAddr& client) {
  MutexLock lock(mu_);
  auto it = allocations_.find(client);
  return it == allocations_.end() ? nullptr : it->second;
}

std::vector<ServerState::RelayTask> ServerState::takeExitedRelaysLocked() {
  std::vector<RelayTask> exited;
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (it->allocation->isRelayExited()) {
      exited.push_back(std::move(*it));
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
  return exited;
}

bool ServerState::addAllocation(const std::shared_ptr<Allocation>& a) {
  std::vector<RelayTask> exited;
  bool added = false;
  {
    MutexLock lock(mu_);
    if (!closed_) {
      try {
        std::thread t([self = shared_from_this(), a] {
          self->relayLoop(a);
          a->MarkRelayExited();
        });
        relays_.push_back(RelayTask{a, std::move(t)});
        allocations_[a->Client()] = a;
        added = true;
      } catch (const std::system_error&) {
        // No thread, no allocation: the caller answers 508.
      }
    }
    exited = takeExitedRelaysLocked();
  }
  for (RelayTask& t : exited) joinOrDetach(t.thread);
  if (added) noteExpiry(a->Expires());
  return added;
}

void ServerState::noteExpiry(MonoTime expires) {
  // The listener wakes at the earliest expiry to end the allocation; a
  // later sweep finds the next one.
  if (!deadline_ || expires < *deadline_) {
    deadline_ = expires;
    (void)config_.listener.conn->SetReadDeadline(deadline_);
  }
}

void ServerState::endAllocation(const std::shared_ptr<Allocation>& a) {
  {
    MutexLock lock(mu_);
    auto it = allocations_.find(a->Client());
    if (it != allocations_.end() && it->second == a) allocations_.erase(it);
  }
  (void)a->Relay().conn->Close();
}

void ServerState::sweep(MonoTime now) {
  std::vector<std::shared_ptr<Allocation>> expired;
  std::vector<RelayTask> exited;
  std::optional<MonoTime> next;
  {
    MutexLock lock(mu_);
    for (auto it = allocations_.begin(); it != allocations_.end();) {
      const MonoTime expires = it->second->Expires();
      if (now >= expires) {
        expired.push_back(std::move(it->second));
        it = allocations_.erase(it);
        continue;
      }
      it->second->Prune(now, lifetimes_.channelQuarantine);
      if (!next || expires < *next) next = expires;
      ++it;
    }
    exited = takeExitedRelaysLocked();
  }
  for (const auto& a : expired) (void)a->Relay().conn->Close();
  for (RelayTask& t : exited) joinOrDetach(t.thread);
  if (next != deadline_) {
    deadline_ = next;
    (void)config_.listener.conn->SetReadDeadline(deadline_);
  }
}

}  // namespace orbelune::platform::turn
