// Runs a shell command line for a test, with its standard output and error
// captured and its run bounded by timeout(1), for tests that drive real
// tools (coturn's turnutils_uclient, for example).
#pragma once

#include <chrono>
#include <string>

namespace orbelune::testing {

struct CommandResult {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` through /bin/sh under `timeout -k 5 <limit>`, so it is
// sent SIGTERM after limit and SIGKILL 5 seconds later (status 124 or 137).
CommandResult RunBounded(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace orbelune::testing
