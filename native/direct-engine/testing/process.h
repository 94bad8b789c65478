// Runs the real engine executable over its standard streams, for tests and
// benchmarks: start it with a chosen environment (behind a command prefix
// such as {"ip", "netns", "exec", NAME}, or in a namespace of its own when
// the caller names none), write command lines,
// read event lines, close standard input, and collect standard output,
// standard error and the exit status. Every wait is bounded; a process that
// outlives its wait is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace orbelune::testing {

class EngineProcess {
 public:
  using Millis = std::chrono::milliseconds;

  struct Options {
    // The executable; empty means DefaultProgram().
    std::string program;
    // Words run before the program, e.g. {"ip", "netns", "exec", "ns1"}; the
    // first word is looked up in PATH. For the engine (program empty) with
    // no prefix: the test program's own network namespace, which holds only
    // loopback (IsolatedEnginePrefix in netns.h): the engine looks for a
    // gateway once it has acknowledged the hello, which no test may let it
    // do on the machine's own network. Start fails when there is none.
    std::vector<std::string> prefix;
    // The complete environment, as "NAME=value" entries.
    std::vector<std::string> env;
    // Bytes placed on standard input before the process starts.
    std::string initialInput;
    // Keep a reading end of standard input open in this process, so that
    // UnreadInput() can tell how much the engine never read.
    bool keepStdinReader = false;
  };

  struct Outcome {
    bool exited = false;  // false: the wait ran out and the process was killed
    int exitStatus = -1;  // the exit status, or -(signal number)
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
  };

  // $ORBELUNE_ENGINE when set (a release executable, or a wrapper that runs
  // one under emulation), else $ORBELUNE_BUILD_DIR/bin/orbelune-direct (the
  // build folder of the test).
  static std::string DefaultProgram();
  // The three variables that let the engine start.
  static std::vector<std::string> GateEnv();

  // Ignores SIGPIPE in this process, so that writing to an engine that has
  // exited fails with an error instead of ending the test.
  static platform::Result<std::unique_ptr<EngineProcess>> Start(Options options);

  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }

  platform::Status Write(std::string_view bytes, Millis timeout = std::chrono::seconds(10));
  platform::Status WriteLine(std::string_view line, Millis timeout = std::chrono::seconds(10));
  void CloseStdin();
  // Closes this end of standard output: the engine's writes then fail.
  void CloseStdout();

  // The next line of standard output without its line feed; an error when
  // the output ends or the wait runs out first.
  platform::Result<std::string> ReadLine(Millis timeout);

  // Closes standard input unless told not to, reads both output streams to
  // their end and waits for the exit, all within timeout.
  Outcome Finish(Millis timeout, bool closeStdin = true);

  // Whether the process has not exited yet (it is reaped once it has).
  bool Running();
  // What the process's first thread waits in now (/proc/<pid>/wchan), e.g.
  // "pipe_write"; empty when unknown.
  std::string WaitChannel() const;

  // Bytes still waiting on standard input (needs keepStdinReader).
  size_t UnreadInput() const;
  // VmRSS of the running process in KiB.
  std::optional<long> ResidentKiB() const;
  // Threads of the running process (Threads in /proc/<pid>/status).
  std::optional<long> ThreadCount() const;
  // Open file descriptors of the running process (entries of /proc/<pid>/fd).
  std::optional<long> OpenFileCount() const;

 private:
  EngineProcess() = default;
  // Reads what is available from the output streams, waiting at most until
  // the deadline for something to happen. False when nothing is left open.
  bool pump(std::chrono::steady_clock::time_point deadline);
  bool reap(bool wait, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdinReader_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  size_t outRead_ = 0;  // how much of out_ ReadLine has handed out
  std::string err_;
  bool reaped_ = false;
  int exitStatus_ = -1;
};

}  // namespace orbelune::testing
