#include "platform/context.h"

#include <atomic>
#include <map>
#include <thread>

#include "platform/mutex.h"

namespace orbelune::platform {

const Error& ErrCanceled() {
  static const Error& e = Error::Fixed("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = Error::Fixed("context deadline exceeded");
  return e;
}

// The shared state of one cancellable context. The parent link and the
// deadline never change after construction, and the cause is an atomic, so
// Err() and Deadline() take no lock: a hook may be running while a waiter
// asks for them under its own lock.
struct Context::State {
  State(std::shared_ptr<State> parentState, std::optional<MonoTime> effectiveDeadline)
      : parent(std::move(parentState)), deadline(effectiveDeadline) {}

  ~State() {
    // A child that goes away before its parent ends leaves no hook behind.
    if (const uint64_t id = parentHook.exchange(0)) parent->removeHook(id);
  }

  // The first cause along the chain, or the deadline; whatever is seen first
  // is recorded so that later calls report the same cause.
  const Error* currentErr() {
    if (const Error* e = cause.load(std::memory_order_acquire)) return e;
    const Error* found = nullptr;
    for (const State* s = parent.get(); s != nullptr && found == nullptr; s = s->parent.get()) {
      found = s->cause.load(std::memory_order_acquire);
    }
    if (found == nullptr && isPastDeadline()) found = &ErrDeadlineExceeded();
    if (found == nullptr) return nullptr;
    return recordCause(found);
  }

  bool isPastDeadline() const { return deadline.has_value() && MonoClock::now() >= *deadline; }

  // Stores e as the cause unless one is already there; returns the cause.
  const Error* recordCause(const Error* e) {
    const Error* expected = nullptr;
    if (cause.compare_exchange_strong(expected, e, std::memory_order_acq_rel)) return e;
    return expected;
  }

  // Ends the context and runs its hooks once.
  void cancel() {
    const Error* e = currentErr();
    recordCause(e != nullptr ? e : &ErrCanceled());
    // An ended child no longer needs to hear from its parent.
    if (const uint64_t id = parentHook.exchange(0)) parent->removeHook(id);
    fireHooks();
  }

  uint64_t addHook(std::function<void()> fn) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!fired) {
        const uint64_t id = nextID++;
        hooks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();  // already cancelled: at once, on this thread, without the lock
    return 0;
  }

  void removeHook(uint64_t id) EXCLUDES(mu) {
    if (id == 0) return;
    MutexLock lock(mu);
    if (hooks.erase(id) > 0) return;
    // The hook may be running on the cancelling thread right now. Wait until
    // it returns so the caller may destroy what the hook touches, unless the
    // caller is the hook itself (or runs inside it).
    while (running == id && runner != std::this_thread::get_id()) runningDone.Wait(mu);
  }

  void fireHooks() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (fired) return;
      fired = true;
      runner = std::this_thread::get_id();
    }
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu);
        running = 0;
        runningDone.Broadcast();
        if (hooks.empty()) return;
        auto node = hooks.extract(hooks.begin());
        running = node.key();
        fn = std::move(node.mapped());
      }
      // Hooks run without the lock: they take their waiters' locks, and a
      // waiter may add or remove hooks meanwhile.
      fn();
    }
  }

  const std::shared_ptr<State> parent;     // null below the background context
  const std::optional<MonoTime> deadline;  // the earliest along the chain
  std::atomic<const Error*> cause{nullptr};
  std::atomic<uint64_t> parentHook{0};     // our hook on the parent, 0 when none

  Mutex mu;  // guards the hook table and the firing state
  CondVar runningDone;  // a hook finished running
  std::map<uint64_t, std::function<void()>> hooks GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 1;
  bool fired GUARDED_BY(mu) = false;
  uint64_t running GUARDED_BY(mu) = 0;  // the hook being run, 0 when none
  std::thread::id runner GUARDED_BY(mu);
};

namespace {

std::pair<std::shared_ptr<Context::State>, CancelFunc> newChild(const std::shared_ptr<Context::State>& parent,
                                                                 std::optional<MonoTime> deadline) {
  auto state = std::make_shared<Context::State>(parent, deadline);
  if (parent) {
    // The parent holds only a weak link, so it does not keep ended or
    // forgotten children alive.
    std::weak_ptr<Context::State> weak = state;
    const uint64_t id = parent->addHook([weak] {
      if (auto child = weak.lock()) child->cancel();
    });
    state->parentHook.store(id);
  }
  // The cancel func does not keep the context alive either: once every copy
  // of the context is gone there is nobody left to tell.
  std::weak_ptr<Context::State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel();
  };
  return {std::move(state), std::move(cancel)};
}

}  // namespace

Context::Context() = default;

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto [state, cancel] = newChild(parent.state_, parent.Deadline());
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, MonoTime deadline) {
  if (const auto inherited = parent.Deadline(); inherited && *inherited < deadline) deadline = *inherited;
  auto [state, cancel] = newChild(parent.state_, deadline);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, MonoClock::duration timeout) {
  const MonoTime now = MonoClock::now();
  // Saturate instead of overflowing for "practically forever".
  const MonoTime deadline = timeout >= MonoTime::max() - now ? MonoTime::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  if (const Error* e = state_->currentErr()) return *e;
  return std::nullopt;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

uint64_t Context::AddHook(std::function<void()> fn) const {
  if (!state_) return 0;  // the background context is never cancelled
  return state_->addHook(std::move(fn));
}

void Context::RemoveHook(uint64_t id) const {
  if (state_) state_->removeHook(id);
}

}  // namespace orbelune::platform
