// orbelune-direct: the direct engine's process. No arguments; see entry.h.
#include <cstdlib>

#include "cmd/orbelune-direct/entry.h"

int main() {
  orbelune::cmd::Run([](const char* name) -> const char* { return std::getenv(name); });
  // Every event was flushed when it was written. Session tasks that may still
  // run end with the process: exit at once, status 0, without running static
  // destructors under their feet.
  std::_Exit(0);
}
