#include "cmd/orbelune-direct/entry.h"

#include <cstring>
#include <utility>

#include "cmd/orbelune-direct/controller.h"
#include "cmd/orbelune-direct/std_streams.h"
#include "portmap/portmap/manager.h"

namespace orbelune::cmd {

std::shared_ptr<DirectPortMapper> newSessionPortMapper() {
  // Gateways are found by the built-in discovery: nothing else is set.
  portmap::Config config;
  config.Lease = portmap::kSessionLease;
  config.ControlTimeout = portmap::kSessionControlTimeout;
  return portmap::NewManager(std::move(config));
}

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
  const StdStreams streams = OpenStdStreams();
  ControllerSeams seams;
  seams.newPortMapper = newSessionPortMapper;
  serve(streams.in, streams.out, std::move(seams));
}

}  // namespace orbelune::cmd
