// Waiting for a socket (SSDP's search, the UPnP client's TCP connection) to
// become readable or writable, bounded by a time and by a context.
#pragma once

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/os_socket.h"

namespace orbelune::portmap {

enum class FdWait { kReady, kTimedOut };

// Waits until s is readable (or has an error or hang-up) or until passes. Returns ctx's own error once ctx
// ends first (its cancellation wakes the wait at once), or a poll error.
platform::Result<FdWait> waitReadable(platform::OsSocket s, const platform::Context& ctx, platform::MonoTime until);
// The same for writability (a connect that has finished, or room to send).
platform::Result<FdWait> waitWritable(platform::OsSocket s, const platform::Context& ctx, platform::MonoTime until);

}  // namespace orbelune::portmap
