#include "portmap/portmap/gateway_knowledge.h"

#include <exception>
#include <thread>
#include <utility>

#include "portmap/gateway/bounded_call.h"
#include "portmap/portmap/default_discover.h"

namespace orbelune::portmap {

using platform::Context;
using platform::MutexLock;
using platform::Result;

const platform::Error& ErrKnowledgeClosed() {
  static const platform::Error& e = platform::Error::Fixed("native-direct: gateway knowledge closed");
  return e;
}

std::shared_ptr<GatewayKnowledge> GatewayKnowledge::New(Options options) {
  return std::shared_ptr<GatewayKnowledge>(new GatewayKnowledge(std::move(options)));
}

GatewayKnowledge::GatewayKnowledge(Options options)
    : discover_(options.discover ? std::move(options.discover) : DiscoverFunc(defaultDiscover)),
      observe_(options.observe ? std::move(options.observe) : NetworkObserver(ObserveNetwork)),
      clock_(options.clock ? std::move(options.clock) : platform::SystemClock()) {}

GatewayKnowledge::~GatewayKnowledge() { Close(); }

void GatewayKnowledge::Refresh() {
  const NetworkView view = observe_();
  MutexLock lock(mu_);
  if (closed_) return;
  // A discovery that cannot start now is tried again by the next caller.
  if (!currentLocked(view)) static_cast<void>(roundForLocked(view));
}

Result<GatewayKnowledge::Learnt> GatewayKnowledge::Gateways(const Context& ctx) {
  const NetworkView view = observe_();
  // Added before the lock is taken: on a context that has already ended the
  // hook runs at once, here.
  const uint64_t hook = ctx.AddHook([this] {
    MutexLock lock(mu_);
    changed_.Broadcast();
  });
  Result<Learnt> out = platform::Fail(ErrKnowledgeClosed());
  {
    MutexLock lock(mu_);
    std::optional<uint64_t> wanted;
    if (closed_) {
      // out says so
    } else if (auto current = currentLocked(view)) {
      out = std::move(*current);
    } else if (auto round = roundForLocked(view); !round) {
      out = platform::Fail(round.error());
    } else {
      wanted = *round;
    }
    const auto deadline = ctx.Deadline();
    while (wanted) {
      if (closed_) break;
      // The round waited for, or a later one that replaced it (the network
      // changed meanwhile): either is the freshest there is.
      if (known_ && known_->round >= *wanted) {
        out = Learnt{known_->found, known_->round, true};
        break;
      }
      if (auto err = ctx.Err()) {
        out = platform::Fail(*err);
        break;
      }
      if (!running_) {
        // Replaced by a discovery that could not start.
        out = platform::Fail(ErrHelperTaskUnavailable());
        break;
      }
      if (deadline) {
        changed_.WaitUntil(mu_, *deadline);
      } else {
        changed_.Wait(mu_);
      }
    }
  }
  ctx.RemoveHook(hook);
  return out;
}

void GatewayKnowledge::MappingFailed(uint64_t round) {
  const NetworkView view = observe_();
  MutexLock lock(mu_);
  if (closed_ || !known_ || known_->round != round || known_->failed) return;
  known_->failed = true;
  static_cast<void>(roundForLocked(view));
}

void GatewayKnowledge::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (running_) {
    running_->cancel();
    running_.reset();
  }
  changed_.Broadcast();
  // A cancelled discovery ends at once: it waits only on its context. The
  // wait for it is bounded all the same, so that the end of the conversation
  // never hangs on a system call that ignores the cancellation (seen under
  // Wine); a task still running holds the knowledge it reports to.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  while (liveTasks_ > 0) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
}

std::optional<GatewayKnowledge::Learnt> GatewayKnowledge::currentLocked(const NetworkView& view) {
  if (known_ && !known_->failed && known_->view == view) {
    if (!running_ && clock_->Now() - known_->learntAt >= kRelearnAfter) static_cast<void>(startLocked(view));
    return Learnt{known_->found, known_->round, false};
  }
  return std::nullopt;
}

Result<uint64_t> GatewayKnowledge::roundForLocked(const NetworkView& view) {
  if (running_ && running_->view == view) return running_->round;
  return startLocked(view);
}

Result<uint64_t> GatewayKnowledge::startLocked(const NetworkView& view) {
  if (running_) {
    running_->cancel();
    running_.reset();
  }
  const uint64_t round = ++lastRound_;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDiscoveryLimit);
  try {
    std::thread(&GatewayKnowledge::discoveryTask, shared_from_this(), round, view, ctx, cancel).detach();
  } catch (const std::exception&) {
    cancel();
    return platform::Fail(ErrHelperTaskUnavailable());
  }
  ++liveTasks_;
  running_ = Running{round, view, std::move(cancel)};
  return round;
}

void GatewayKnowledge::discoveryTask(uint64_t round, NetworkView view, Context ctx, platform::CancelFunc cancel) {
  Result<GatewayList> found = discover_(ctx);
  cancel();
  {
    MutexLock lock(mu_);
    --liveTasks_;
    // A cancelled round (replaced, or closed) leaves what is known alone.
    if (running_ && running_->round == round) {
      running_.reset();
      known_ = Known{std::move(found), std::move(view), clock_->Now(), round, false};
    }
  }
  changed_.Broadcast();
}

}  // namespace orbelune::portmap
