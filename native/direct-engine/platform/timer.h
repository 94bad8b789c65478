// A one-shot timer that calls a function once after a delay, on its own
// thread, unless it is stopped first.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace orbelune::platform {

class Timer {
 public:
  // Calls fn once, after d, on a thread of the timer. Returns nullptr only
  // when the system cannot start another thread.
  static std::unique_ptr<Timer> AfterFunc(MonoClock::duration d, std::function<void()> fn);

  // True when this call prevented fn from running; false when fn has run or
  // is running, or the timer was already stopped. Never waits for fn, so it
  // is safe from any thread and from inside fn.
  bool Stop();

  // Stops the timer. When fn is running on another thread, waits for it to
  // return, so nothing fn touches is used after the timer is gone; do not
  // destroy a timer while holding a lock that fn takes. Destroying the timer
  // from inside fn is allowed (the thread then ends by itself once fn returns).
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  struct State;

 private:
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // shared with the timer thread
  std::thread thread_;
};

}  // namespace orbelune::platform
