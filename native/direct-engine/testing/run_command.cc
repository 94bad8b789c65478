#include "testing/run_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace orbelune::testing {

CommandResult RunBounded(const std::string& command, std::chrono::seconds limit) {
  CommandResult r;
  const std::string bounded = "timeout -k 5 " + std::to_string(limit.count()) + " " + command + " 2>&1";
  FILE* p = ::popen(bounded.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace orbelune::testing
