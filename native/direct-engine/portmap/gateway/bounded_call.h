// Bounding a blocking call that takes no context: the call runs on a helper
// task, and the caller waits for its result or for the context to end,
// whichever comes first.
//
// Header-only, like the rest of this base library.
#pragma once

#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/mailbox.h"

namespace orbelune::portmap {

// The helper task could not be started.
inline const platform::Error& ErrHelperTaskUnavailable() {
  static const platform::Error& e = platform::Error::Fixed("native-direct: cannot start helper task");
  return e;
}

// Runs fn() on a detached helper task and returns its result, or ctx's own
// error once ctx ends first. The result goes into a one-slot mailbox, so the
// helper always finishes, even when nobody waits for it any more; a late result
// is dropped. fn must own (by value or shared pointer) everything it touches.
template <typename Fn>
platform::Result<std::invoke_result_t<Fn&>> callBounded(const platform::Context& ctx, Fn fn) {
  using T = std::invoke_result_t<Fn&>;
  auto slot = std::make_shared<platform::Mailbox<T>>();
  try {
    std::thread([slot, fn = std::move(fn)]() mutable { slot->TryPut(fn()); }).detach();
  } catch (const std::exception&) {
    return platform::Fail(ErrHelperTaskUnavailable());
  }
  return slot->Take(ctx);
}

}  // namespace orbelune::portmap
