// Host commands that create, feed and end sessions.
//
// Sessions cannot be started in this build: a start is refused, and so are a
// retire and a remote signal, which can only name a session. A refused
// command ends the control loop.
#include "cmd/orbelune-direct/controller.h"

namespace orbelune::cmd {

bool controller::handleStart(const lineMessage&) { return false; }

bool controller::handleRetire(const lineMessage&) { return false; }

bool controller::handleRemoteSignal(const lineMessage&) { return false; }

}  // namespace orbelune::cmd
