#include "cmd/orbelune-direct/entry.h"

#include <cstring>
#include <utility>

#include "cmd/orbelune-direct/controller.h"
#include "cmd/orbelune-direct/std_streams.h"
#include "portmap/portmap/manager.h"

namespace orbelune::cmd {

std::shared_ptr<DirectPortMapper> newSessionPortMapper(std::shared_ptr<portmap::GatewayKnowledge> knowledge) {
  // Only the discovery result is shared: the mapping, its lease and its
  // deletion stay the session's.
  portmap::Config config;
  config.Knowledge = std::move(knowledge);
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
  // The built-in discovery on this machine's network, for the process's life.
  seams.gatewayKnowledge = portmap::GatewayKnowledge::New();
  seams.newPortMapper = [knowledge = seams.gatewayKnowledge] { return newSessionPortMapper(knowledge); };
  serve(streams.in, streams.out, std::move(seams));
}

}  // namespace orbelune::cmd
