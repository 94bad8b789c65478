// Network namespaces and processes for tests that need a network of their
// own: namespaces with unique names, veth pairs, addresses, routes, nftables
// rules, commands and daemons run inside them, and waits that are always
// bounded. Everything made here is removed by its destructor, on every path.
// Needs root; NetnsUnavailable() tells a test why it must skip.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace orbelune::testing {

using namespace std::chrono_literals;

struct CommandOutcome {
  bool exited = false;  // false: the time ran out and the command was killed
  int status = -1;      // exit status, or -(signal number)
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up in PATH) with this process's environment and
// `input` on its standard input; killed when timeout passes.
platform::Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout = 10s, std::string input = "");
// The standard output of a command that must exit with status 0; otherwise
// an error naming the command and its standard error.
platform::Result<std::string> RunChecked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s,
                                         std::string input = "");

// Why this process cannot make network namespaces (not root, no `ip`), or
// nullopt when it can.
std::optional<std::string> NetnsUnavailable();

// {"ip", "netns", "exec", NAME} of a namespace of this program's own that
// holds only loopback (up), for engines that need no lab: an engine looks
// for a gateway once it has acknowledged the hello, and there it finds
// nothing to ask. Made at the first call, deleted at exit. Errors: why no
// namespace can be made (NetnsUnavailable).
platform::Result<std::vector<std::string>> IsolatedEnginePrefix();

// Polls cond every `every` until it holds; false when timeout passes first.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every = 10ms);

class Netns {
 public:
  // A new namespace named prefix, this process's id and a counter (at most
  // 15 characters in all, so interface names can be built from it), with
  // loopback up.
  static platform::Result<std::unique_ptr<Netns>> Create(std::string_view prefix);
  // Kills whatever still runs inside, then deletes the namespace.
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // argv to run inside: {"ip", "netns", "exec", Name(), argv...}.
  std::vector<std::string> Exec(std::vector<std::string> argv) const;
  // RunChecked inside the namespace.
  platform::Result<std::string> Run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s,
                                    std::string input = "") const;

  platform::Status AddAddress(std::string_view dev, std::string_view cidr) const;
  platform::Status LinkUp(std::string_view dev) const;
  // `ip route add <dest> via <via>`; dest may be "default".
  platform::Status AddRoute(std::string_view dest, std::string_view via) const;
  platform::Status EnableIPv4Forwarding() const;
  // Loads an nftables ruleset (the text `nft -f` reads).
  platform::Status ApplyNftRuleset(std::string_view ruleset) const;
  // Whether a UDP socket is bound to port, or a TCP socket listens on it.
  bool UDPPortBound(uint16_t port) const;
  bool TCPPortListening(uint16_t port) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  const std::string name_;
};

// A veth pair with end nameA in a and nameB in b, both up.
platform::Status AddVethPair(const Netns& a, std::string_view nameA, const Netns& b, std::string_view nameB);

// Runs body on a thread of its own inside a fresh network namespace that
// holds only loopback (up), and waits for it. Threads that body starts are
// in that namespace too; the rest of the process is not. The namespace goes
// away with its last socket. Errors when it cannot be made.
platform::Status RunInFreshNetns(const std::function<void()>& body);

// In a test body: runs the braced block in a fresh network namespace
// (RunInFreshNetns), or skips the test when none can be made.
#define ORBELUNE_IN_FRESH_NETNS(...)                                                     \
  do {                                                                                   \
    auto orbelune_made_netns = ::orbelune::testing::RunInFreshNetns([&] __VA_ARGS__);    \
    if (!orbelune_made_netns) {                                                          \
      GTEST_SKIP() << "no network namespace: " << orbelune_made_netns.error().Message(); \
    }                                                                                    \
  } while (0)

// A daemon: standard input from /dev/null, standard output and error
// appended to a log file ("/dev/null" drops them).
class BackgroundProcess {
 public:
  static platform::Result<std::unique_ptr<BackgroundProcess>> Start(const std::vector<std::string>& argv,
                                                                    const std::string& logPath);
  // Stop().
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether it has exited (it is reaped then).
  bool Exited();
  // SIGTERM, SIGKILL when it outlives grace; reaped either way.
  void Stop(std::chrono::milliseconds grace = 5s);

 private:
  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// A temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  static platform::Result<std::unique_ptr<TempDir>> Create(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  platform::Status Write(std::string_view name, std::string_view content) const;
  // The file's content, empty when it cannot be read.
  std::string Read(std::string_view name) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  const std::string path_;
};

}  // namespace orbelune::testing
