// Waiting for a descriptor of a C library (libnatpmp's socket) to become
// readable, bounded by a time and by a context.
#pragma once

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"

namespace orbelune::portmap {

enum class FdWait { kReadable, kTimedOut };

// Waits until fd is readable or until passes. Returns ctx's own error once ctx
// ends first (its cancellation wakes the wait at once), or a poll error.
platform::Result<FdWait> waitReadable(int fd, const platform::Context& ctx, platform::MonoTime until);

}  // namespace orbelune::portmap
