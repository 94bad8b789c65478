// A mailbox with room for exactly one value. Put never blocks: it fails when
// the slot is full. Take waits for a value or for a context to end.
#pragma once

#include <optional>
#include <utility>

#include "platform/context.h"
#include "platform/mutex.h"

namespace orbelune::platform {

template <typename T>
class Mailbox {
 public:
  // False when the slot already holds a value.
  bool TryPut(T value) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (slot_.has_value()) return false;
      slot_.emplace(std::move(value));
    }
    cv_.Broadcast();
    return true;
  }

  std::optional<T> TryTake() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return takeLocked();
  }

  // The value, or the context's error once it ends first.
  Result<T> Take(const Context& ctx) EXCLUDES(mu_) {
    const uint64_t hook = ctx.AddHook([this] {
      MutexLock lock(mu_);
      cv_.Broadcast();
    });
    Result<T> out = Fail(ErrCanceled());
    {
      MutexLock lock(mu_);
      const auto deadline = ctx.Deadline();
      for (;;) {
        if (auto v = takeLocked()) {
          out = std::move(*v);
          break;
        }
        if (auto err = ctx.Err()) {
          out = Fail(*err);
          break;
        }
        if (deadline) {
          cv_.WaitUntil(mu_, *deadline);
        } else {
          cv_.Wait(mu_);
        }
      }
    }
    ctx.RemoveHook(hook);
    return out;
  }

 private:
  std::optional<T> takeLocked() REQUIRES(mu_) {
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    return v;
  }

  Mutex mu_;  // guards slot_
  CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
};

}  // namespace orbelune::platform
