// Cancellation contexts: a signal with an optional deadline.
//
// A context ends when it is cancelled, when its deadline passes, or when its
// parent ends, whichever comes first. The background context never ends. A
// default-constructed Context is the background context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"

namespace orbelune::platform {

// Fixed errors of Context::Err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
// Ends the context it belongs to (and its children); idempotent, any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  Context();  // background
  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The earlier of the parent's deadline and this one applies.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, MonoClock::duration timeout);

  // Empty while the context runs; ErrCanceled() or ErrDeadlineExceeded()
  // once it has ended (the first cause sticks).
  std::optional<Error> Err() const;
  bool IsDone() const { return Err().has_value(); }
  // The effective deadline (the earliest along the parent chain), if any.
  std::optional<MonoTime> Deadline() const;

  // Low-level wake-up hook for waiters: fn runs once, on the cancelling
  // thread, when the context is cancelled (at once when it already is).
  // Deadlines do not fire hooks: waiters wait until Deadline() themselves.
  // Returns an id for RemoveHook; fn must not call back into this context.
  uint64_t AddHook(std::function<void()> fn) const;
  void RemoveHook(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

// A one-shot signal (a completion or "done" flag) that any number of threads
// can wait for.
class Signal {
 public:
  Signal();
  void Raise();
  bool IsRaised() const;
  // True when raised; false when the context ended (or the deadline passed)
  // first.
  bool Wait(const Context& ctx) const;
  bool WaitUntil(MonoTime deadline) const;
  bool WaitFor(MonoClock::duration timeout) const { return WaitUntil(MonoClock::now() + timeout); }

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared so copies observe the same signal
};

// Sleeps for d; returns early with the context's error when ctx ends.
Status Sleep(const Context& ctx, MonoClock::duration d);

}  // namespace orbelune::platform
