// Signal and Sleep: the waits built on contexts.
#include "platform/context.h"
#include "platform/mutex.h"

namespace orbelune::platform {

struct Signal::State {
  Mutex mu;  // guards raised
  CondVar changed;  // raised, or a watched context was cancelled
  bool raised GUARDED_BY(mu) = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Raise() {
  MutexLock lock(state_->mu);
  state_->raised = true;
  state_->changed.Broadcast();
}

bool Signal::IsRaised() const {
  MutexLock lock(state_->mu);
  return state_->raised;
}

bool Signal::Wait(const Context& ctx) const {
  // The hook shares the state, so it stays valid whatever happens to this
  // Signal object; it takes the lock so its wake-up cannot fall between the
  // check of ctx and the wait below.
  const uint64_t hook = ctx.AddHook([state = state_] {
    MutexLock lock(state->mu);
    state->changed.Broadcast();
  });
  const auto deadline = ctx.Deadline();
  bool raised;
  {
    MutexLock lock(state_->mu);
    while (!state_->raised && !ctx.IsDone()) {
      if (deadline) {
        state_->changed.WaitUntil(state_->mu, *deadline);
      } else {
        state_->changed.Wait(state_->mu);
      }
    }
    raised = state_->raised;
  }
  ctx.RemoveHook(hook);
  return raised;
}

bool Signal::WaitUntil(MonoTime deadline) const {
  MutexLock lock(state_->mu);
  while (!state_->raised && MonoClock::now() < deadline) state_->changed.WaitUntil(state_->mu, deadline);
  return state_->raised;
}

Status Sleep(const Context& ctx, MonoClock::duration d) {
  // A signal nobody raises, waited for until the earlier of ctx's end and d.
  auto [sleepCtx, cancel] = Context::WithTimeout(ctx, d);
  Signal().Wait(sleepCtx);
  cancel();
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace orbelune::platform
