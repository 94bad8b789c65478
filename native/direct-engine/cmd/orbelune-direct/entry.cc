#include "cmd/orbelune-direct/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <utility>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/controller.h"
#include "portmap/portmap/manager.h"

namespace orbelune::cmd {

std::shared_ptr<DirectPortMapper> newSessionPortMapper() {
  // Gateways are found by the built-in discovery: nothing else is set.
  portmap::Config config;
  config.Lease = portmap::kSessionLease;
  config.ControlTimeout = portmap::kSessionControlTimeout;
  return portmap::NewManager(std::move(config));
}

namespace {

// Nothing of this process may reach standard error, yet some system libraries
// print their own diagnostics there (the UPnP client reports failed sends
// with perror). Standard error is pointed at /dev/null once the gate has
// passed; if that cannot be opened it is closed instead.
void silenceStandardError() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::close(STDERR_FILENO);
    return;
  }
  if (fd != STDERR_FILENO) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

}  // namespace

bool gatePasses(const EnvLookup& getenv) {
  static constexpr struct {
    const char* name;
    const char* want;
  } kGate[] = {
      {"ORBELUNE_DIRECT_ONLY", "1"},
      {"ORBELUNE_NO_RELAY", "1"},
      {"ORBELUNE_CONTROL_TRANSPORT", "stdio"},
  };
  for (const auto& rule : kGate) {
    const char* value = getenv(rule.name);
    if (std::strcmp(value == nullptr ? "" : value, rule.want) != 0) return false;
  }
  return true;
}

void Run(const EnvLookup& getenv) {
  if (!gatePasses(getenv)) return;
  // A host that closes its end of standard output must not kill the process:
  // the failed write becomes an error value and ends the loop like any other.
  std::signal(SIGPIPE, SIG_IGN);
  silenceStandardError();
  // Static: session tasks that still run when the loop ends write through
  // them until the process exits.
  static FdSource in(0);
  static FdSink out(1);
  ControllerSeams seams;
  seams.newPortMapper = newSessionPortMapper;
  serve(in, out, std::move(seams));
}

}  // namespace orbelune::cmd
