#include "platform/timer.h"

#include <system_error>

#include "platform/mutex.h"

namespace orbelune::platform {

struct Timer::State {
  Mutex mu;  // guards stopped, fired and fn
  CondVar stopCalled;
  bool stopped GUARDED_BY(mu) = false;
  bool fired GUARDED_BY(mu) = false;
  std::function<void()> fn GUARDED_BY(mu);

  // The timer thread: waits for the due time or a stop, then runs fn
  // without the lock so that fn may stop or destroy its own timer.
  void run(MonoTime due) EXCLUDES(mu) {
    std::function<void()> call;
    {
      MutexLock lock(mu);
      while (!stopped && MonoClock::now() < due) stopCalled.WaitUntil(mu, due);
      if (stopped) {
        fn = nullptr;
        return;
      }
      fired = true;
      call = std::move(fn);
      fn = nullptr;
    }
    if (call) call();
  }
};

std::unique_ptr<Timer> Timer::AfterFunc(MonoClock::duration d, std::function<void()> fn) {
  auto state = std::make_shared<State>();
  {
    MutexLock lock(state->mu);
    state->fn = std::move(fn);
  }
  const MonoTime now = MonoClock::now();
  const MonoTime due = d >= MonoTime::max() - now ? MonoTime::max() : now + d;
  std::unique_ptr<Timer> timer(new Timer(state));
  try {
    // The thread holds its own reference: it may outlive the Timer object
    // when fn destroys it.
    timer->thread_ = std::thread([state, due] { state->run(due); });
  } catch (const std::system_error&) {
    MutexLock lock(state->mu);
    state->stopped = true;
    return nullptr;
  }
  return timer;
}

bool Timer::Stop() {
  MutexLock lock(state_->mu);
  if (state_->stopped || state_->fired) return false;
  state_->stopped = true;
  state_->stopCalled.Broadcast();
  return true;
}

Timer::~Timer() {
  Stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // inside fn: the thread ends when fn returns
  } else {
    thread_.join();
  }
}

}  // namespace orbelune::platform
