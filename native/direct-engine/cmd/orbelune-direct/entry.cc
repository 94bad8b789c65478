#include "cmd/orbelune-direct/entry.h"

#include <csignal>
#include <cstring>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/controller.h"

namespace orbelune::cmd {

bool gatePasses(const envLookup& getenv) {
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

void Run(const envLookup& getenv) {
  if (!gatePasses(getenv)) return;
  // A host that closes its end of standard output must not kill the process:
  // the failed write becomes an error value and ends the loop like any other.
  std::signal(SIGPIPE, SIG_IGN);
  FdSource in(0);
  FdSink out(1);
  // No port-mapper factory: sessions run without gateway mappings.
  serve(in, out, portMapperFactory());
}

}  // namespace orbelune::cmd
