// Engine state, accessors, waiting for a route, the socket hand-off and
// closing.
#include "engine/engine.h"

#include <algorithm>
#include <chrono>

#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "wire/rank.h"

namespace orbelune::engine {

using platform::Error;
using platform::Fail;
using platform::MutexLock;
using platform::Ok;
using platform::PacketConn;
using platform::Result;
using platform::Status;

namespace {

// How long TakeSelectedConn waits for the reader to leave its read.
constexpr auto kReaderQuiesceWait = std::chrono::seconds(2);

// Dual-stack first so that one socket serves IPv4 and IPv6 peers; systems
// without IPv6 (or with dual-stack disabled) fall back to plain IPv4.
Result<std::shared_ptr<PacketConn>> bindOwnSocket() {
  auto dual = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V6Any(), 0},
                                platform::BindFamily::kDualStack);
  if (dual) return std::shared_ptr<PacketConn>(std::move(*dual));
  auto v4 = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4);
  if (!v4) return Fail(Error::Wrap("native-direct: bind UDP socket: %w", v4.error()));
  return std::shared_ptr<PacketConn>(std::move(*v4));
}

}  // namespace

Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<PacketConn> socket, wire::Descriptor local,
                                          std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::SystemClock();
  if (!socket) {
    auto bound = bindOwnSocket();
    if (!bound) return Fail(bound.error());
    socket = std::move(*bound);
  }
  // The engine owns the socket from here on, also on failure.
  auto fail = [&socket](const Error& err) -> Result<std::shared_ptr<Engine>> {
    (void)socket->Close();
    return Fail(err);
  };
  if (auto st = local.validate(clock->UnixMillis(), /*requireType=*/false); !st) return fail(st.error());
  auto cap = wire::capabilityBytes(local.Capability);
  if (!cap) return fail(cap.error());
  return std::shared_ptr<Engine>(new Engine(std::move(socket), std::move(local), *cap, std::move(clock)));
}

Engine::Engine(std::shared_ptr<PacketConn> conn, wire::Descriptor local, const Capability& localCap,
               std::shared_ptr<platform::Clock> clock)
    : conn_(std::move(conn)),
      clock_(std::move(clock)),
      localCap_(localCap),
      generation_(local.Generation),
      local_(std::move(local)) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  closeCtx_ = std::move(ctx);
  cancelClose_ = std::move(cancel);
  MutexLock lock(mu_);
  state_.Status = RouteStatus(kRouteIdle);
  state_.Generation = generation_;
  state_.LocalAddr = conn_->LocalAddr().String();
}

Engine::~Engine() {
  (void)Close();
  // Both tasks end promptly once the engine is closed: the train's sleeps
  // follow closeCtx_, and the reader's read fails on the closed socket.
  std::thread reader, train, spray;
  {
    MutexLock lock(mu_);
    reader = std::move(readerTask_);
    train = std::move(trainTask_);
    spray = std::move(sprayTask_);
  }
  if (reader.joinable()) reader.join();
  if (train.joinable()) train.join();
  // The search's reader is started by the search's task; once that task
  // has ended, none is started any more.
  if (spray.joinable()) spray.join();
  std::thread sprayReader;
  {
    MutexLock lock(mu_);
    sprayReader = std::move(sprayReaderTask_);
  }
  if (sprayReader.joinable()) sprayReader.join();
}

std::shared_ptr<PacketConn> Engine::Conn() const {
  MutexLock lock(mu_);
  return conn_;
}

std::shared_ptr<PacketConn> Engine::RouteConn() const {
  MutexLock lock(mu_);
  return selectedConn_ ? selectedConn_ : conn_;
}

wire::Descriptor Engine::LocalDescriptor() const {
  MutexLock lock(mu_);
  return local_;
}

Status Engine::EnablePortSpray() {
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrEngineClosed());
  if (handedOff_ || state_.Status != kRouteIdle) return Fail(ErrEngineBusy());
  portSpray_ = true;
  return Ok();
}

SprayRole Engine::PortSprayRole() const {
  MutexLock lock(mu_);
  return sprayRole_;
}

Status Engine::SetLocalEndpoints(std::span<const wire::Endpoint> endpoints) {
  if (auto st = wire::validateEndpointValues(endpoints); !st) return st;
  auto ranked = wire::canonicalEndpointList(endpoints);
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrEngineClosed());
  if (handedOff_ || state_.Status != kRouteIdle) return Fail(ErrEngineBusy());
  local_.Endpoints = std::move(ranked);
  return Ok();
}

RouteState Engine::State() const {
  MutexLock lock(mu_);
  return state_;
}

DescriptorExpiries Engine::Expiries() const {
  MutexLock lock(mu_);
  return DescriptorExpiries{.Local = local_.ExpiresAt, .Remote = remote_.ExpiresAt};
}

void Engine::notifyWaitersLocked() {
  if (state_.Status != kRouteConnected && state_.Status != kRouteUnavailable) return;
  // Each mailbox has room for one state and is served once before the list
  // is emptied, so none of these puts can block or fail.
  for (const auto& waiter : waiters_) waiter->TryPut(state_);
  waiters_.clear();
}

std::pair<RouteState, Status> Engine::WaitRoute(const platform::Context& ctx) {
  std::shared_ptr<platform::Mailbox<RouteState>> box;
  {
    MutexLock lock(mu_);
    if (state_.Status == kRouteConnected) return {state_, Ok()};
    // An idle engine has no attempt that could ever end; a failed one is final.
    if (state_.Status != kRouteProbing) return {state_, Fail(ErrDirectRouteUnavailable())};
    box = std::make_shared<platform::Mailbox<RouteState>>();
    waiters_.push_back(box);
  }
  auto got = box->Take(ctx);
  if (!got) {
    MutexLock lock(mu_);
    if (auto it = std::find(waiters_.begin(), waiters_.end(), box); it != waiters_.end()) waiters_.erase(it);
    return {RouteState{}, Fail(got.error())};
  }
  if (got->Status == kRouteConnected) return {std::move(*got), Ok()};
  return {std::move(*got), Fail(ErrDirectRouteUnavailable())};
}

Result<SelectedConn> Engine::TakeSelectedConn() {
  SelectedConn out;
  std::optional<platform::Signal> readerDone, sprayReaderDone;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrEngineClosed());
    if (state_.Status != kRouteConnected) return Fail(ErrRouteNotConnected());
    if (handedOff_) return Fail(ErrEngineBusy());
    handedOff_ = true;
    // Wakes the readers' blocking reads; they then see handedOff_.
    (void)conn_->SetReadDeadline(platform::MonoClock::now());
    for (const auto& s : spraySockets_) (void)s->SetReadDeadline(platform::MonoClock::now());
    out.Conn = selectedConn_ ? selectedConn_ : conn_;
    out.Peer = state_.Peer;
    readerDone = readerDone_;
    sprayReaderDone = sprayReaderDone_;
  }
  // The search's reader first: the selected socket may be one of its.
  const bool quiet = (!sprayReaderDone || sprayReaderDone->WaitFor(kReaderQuiesceWait)) &&
                     (!readerDone || readerDone->WaitFor(kReaderQuiesceWait));
  {
    // The search's other sockets are done; the selected one is the caller's
    // now and leaves the budget.
    MutexLock lock(mu_);
    closeSpraySocketsLocked(out.Conn.get());
    if (!spraySockets_.empty()) {
      spraySockets_.clear();
      releaseSpraySockets(1);
    }
  }
  if (!quiet) {
    // A reader that still reads would steal the taker's datagrams: spend the
    // socket rather than share it.
    (void)out.Conn->Close();
    return Fail(ErrReaderNotQuiesced());
  }
  return out;
}

Status Engine::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    RouteState closedState;
    closedState.Status = RouteStatus(kRouteUnavailable);
    closedState.Generation = generation_;
    closedState.Reason = std::string(kReasonClosed);
    for (const auto& waiter : waiters_) waiter->TryPut(closedState);
    waiters_.clear();
    closeSpraySocketsLocked(nullptr);
  }
  cancelClose_();
  // The engine owns its socket, also after a hand-off (closing it twice is
  // harmless).
  if (auto st = conn_->Close(); !st && !platform::Is(st.error(), platform::ErrConnClosed())) return st;
  return Ok();
}

}  // namespace orbelune::engine
