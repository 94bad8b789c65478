#include "testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/mutex.h"
#include "testing/process.h"

extern char** environ;

namespace orbelune::testing {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

Error errnoError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& w : argv) s += (s.empty() ? "" : " ") + w;
  return s;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Status discard(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return platform::Ok();
}

// The local ports in a /proc/net/{udp,tcp} table, of sockets in `state` (two
// hex digits) or of any state when state is empty.
bool tableHasPort(const std::string& table, uint16_t port, std::string_view state) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    if (!(fields >> slot >> local >> remote >> st)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (state.empty() || st == state) return true;
  }
  return false;
}

}  // namespace

Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  std::string input) {
  if (argv.empty()) return Fail(Error::New("RunCommand: no command"));
  EngineProcess::Options options;
  options.prefix.assign(argv.begin(), argv.end() - 1);
  options.program = argv.back();
  options.env = currentEnvironment();
  options.initialInput = std::move(input);
  auto process = EngineProcess::Start(std::move(options));
  if (!process) return Fail(process.error());
  auto outcome = (*process)->Finish(timeout);
  return CommandOutcome{outcome.exited, outcome.exitStatus, std::move(outcome.out), std::move(outcome.err)};
}

Result<std::string> RunChecked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               std::string input) {
  auto outcome = RunCommand(argv, timeout, std::move(input));
  if (!outcome) return Fail(outcome.error());
  if (!outcome->exited) return Fail(Error::New(joined(argv) + ": timed out"));
  if (outcome->status != 0) {
    return Fail(Error::New(joined(argv) + ": exit status " + std::to_string(outcome->status) + ": " + outcome->err));
  }
  return std::move(outcome->out);
}

std::optional<std::string> NetnsUnavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  auto probe = RunCommand({"ip", "netns", "list"}, 10s);
  if (!probe || !probe->exited || probe->status != 0) return "the `ip netns` command is unavailable";
  return std::nullopt;
}

Result<std::vector<std::string>> IsolatedEnginePrefix() {
  static platform::Mutex mu;  // guards the namespace
  static std::unique_ptr<Netns> isolated;
  platform::MutexLock lock(mu);
  if (!isolated) {
    if (auto why = NetnsUnavailable()) {
      return Fail(Error::New("engines run only in a network namespace of their own: " + *why));
    }
    auto made = Netns::Create("eng");
    if (!made) return Fail(made.error());
    isolated = std::move(*made);
  }
  return isolated->Exec({});
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

Result<std::unique_ptr<Netns>> Netns::Create(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const std::string name = std::string(prefix) + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  if (name.size() > 15) return Fail(Error::New("netns name too long: " + name));
  if (auto r = RunChecked({"ip", "netns", "add", name}); !r) return Fail(r.error());
  std::unique_ptr<Netns> ns(new Netns(name));  // deleted again on every path from here
  if (auto st = ns->LinkUp("lo"); !st) return Fail(st.error());
  return ns;
}

Netns::~Netns() {
  if (auto pids = RunChecked({"ip", "netns", "pids", name_})) {
    std::istringstream in(*pids);
    pid_t pid;
    while (in >> pid) ::kill(pid, SIGKILL);
  }
  (void)RunChecked({"ip", "netns", "delete", name_});
}

std::vector<std::string> Netns::Exec(std::vector<std::string> argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<std::string> Netns::Run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                               std::string input) const {
  return RunChecked(Exec(std::move(argv)), timeout, std::move(input));
}

Status Netns::AddAddress(std::string_view dev, std::string_view cidr) const {
  return discard(RunChecked({"ip", "-n", name_, "addr", "add", std::string(cidr), "dev", std::string(dev)}));
}

Status Netns::LinkUp(std::string_view dev) const {
  return discard(RunChecked({"ip", "-n", name_, "link", "set", std::string(dev), "up"}));
}

Status Netns::AddRoute(std::string_view dest, std::string_view via) const {
  return discard(RunChecked({"ip", "-n", name_, "route", "add", std::string(dest), "via", std::string(via)}));
}

Status Netns::EnableIPv4Forwarding() const { return discard(Run({"sysctl", "-qw", "net.ipv4.ip_forward=1"})); }

Status Netns::ApplyNftRuleset(std::string_view ruleset) const {
  return discard(Run({"nft", "-f", "-"}, 10s, std::string(ruleset)));
}

// IPv6 sockets (dual-stack ones too) are listed in the "6" tables only.
bool Netns::UDPPortBound(uint16_t port) const {
  auto v4 = Run({"cat", "/proc/net/udp"});
  auto v6 = Run({"cat", "/proc/net/udp6"});
  return (v4 && tableHasPort(*v4, port, "")) || (v6 && tableHasPort(*v6, port, ""));
}

bool Netns::TCPPortListening(uint16_t port) const {
  auto v4 = Run({"cat", "/proc/net/tcp"});
  auto v6 = Run({"cat", "/proc/net/tcp6"});
  return (v4 && tableHasPort(*v4, port, "0A")) || (v6 && tableHasPort(*v6, port, "0A"));
}

Status AddVethPair(const Netns& a, std::string_view nameA, const Netns& b, std::string_view nameB) {
  auto made = RunChecked({"ip", "link", "add", std::string(nameA), "netns", a.Name(), "type", "veth", "peer", "name",
                          std::string(nameB), "netns", b.Name()});
  if (!made) return Fail(made.error());
  if (auto st = a.LinkUp(nameA); !st) return st;
  return b.LinkUp(nameB);
}

Status RunInFreshNetns(const std::function<void()>& body) {
  Status result = platform::Ok();
  std::thread worker([&] {
    // A network namespace belongs to the thread that unshares it.
    if (::unshare(CLONE_NEWNET) != 0) {
      result = Fail(errnoError("unshare network namespace"));
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = Fail(errnoError("socket"));
      return;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!up) result = Fail(errnoError("loopback up"));
    ::close(fd);
    if (up) body();
  });
  worker.join();
  return result;
}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(const std::vector<std::string>& argv,
                                                                    const std::string& logPath) {
  if (argv.empty()) return Fail(Error::New("BackgroundProcess: no command"));
  std::vector<char*> args;
  for (const auto& w : argv) args.push_back(const_cast<char*>(w.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::New("spawn " + argv[0] + ": " + std::strerror(rc)));
  return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(pid));
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Exited() {
  if (reaped_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (Exited()) return;
  ::kill(pid_, SIGTERM);
  if (WaitFor([this] { return Exited(); }, grace, 5ms)) return;
  ::kill(pid_, SIGKILL);
  (void)WaitFor([this] { return Exited(); }, 10s, 5ms);
}

Result<std::unique_ptr<TempDir>> TempDir::Create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(errnoError("mkdtemp"));
  return std::unique_ptr<TempDir>(new TempDir(pattern));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Status TempDir::Write(std::string_view name, std::string_view content) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) return Fail(Error::New("write " + File(name)));
  return platform::Ok();
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orbelune::testing
