#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/netns.h"

namespace orbelune::testing {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

Error errnoError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends what the descriptor has to `into`; closes it at its end.
void drain(int& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);  // end of stream, or an error that ends it
    return;
  }
}

}  // namespace

std::string EngineProcess::DefaultProgram() {
  if (const char* program = std::getenv("ORBELUNE_ENGINE"); program && *program) return program;
  const char* dir = std::getenv("ORBELUNE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/orbelune-direct";
}

std::vector<std::string> EngineProcess::GateEnv() {
  return {"ORBELUNE_DIRECT_ONLY=1", "ORBELUNE_NO_RELAY=1", "ORBELUNE_CONTROL_TRANSPORT=stdio"};
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::Start(Options options) {
  ::signal(SIGPIPE, SIG_IGN);
  if (options.program.empty()) {
    options.program = DefaultProgram();
    if (options.prefix.empty()) {
      auto isolated = IsolatedEnginePrefix();
      if (!isolated) return Fail(isolated.error());
      options.prefix = std::move(*isolated);
    }
  }

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(errnoError("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(errnoError("pipe"));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return Fail(errnoError("pipe"));
  }
  std::unique_ptr<EngineProcess> p(new EngineProcess());
  p->stdin_ = in[1];
  p->stdout_ = out[0];
  p->stderr_ = err[0];
  int childIn = in[0], childOut = out[1], childErr = err[1];
  auto closeChildEnds = [&] {
    if (options.keepStdinReader) {
      p->stdinReader_ = childIn;
    } else {
      ::close(childIn);
    }
    ::close(childOut);
    ::close(childErr);
  };

  // Input placed before the start must fit the pipe: nothing reads it yet.
  std::string_view pending = options.initialInput;
  while (!pending.empty()) {
    const ssize_t n = ::write(p->stdin_, pending.data(), pending.size());
    if (n < 0) {
      closeChildEnds();
      return Fail(errnoError("write initial input"));
    }
    pending.remove_prefix(static_cast<size_t>(n));
  }

  std::vector<std::string> words = options.prefix;
  words.push_back(options.program);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn, 0);
  posix_spawn_file_actions_adddup2(&actions, childOut, 1);
  posix_spawn_file_actions_adddup2(&actions, childErr, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  closeChildEnds();
  if (rc != 0) return Fail(Error::New(std::string("spawn ") + argv[0] + ": " + std::strerror(rc)));
  p->pid_ = pid;
  setNonBlocking(p->stdin_);
  setNonBlocking(p->stdout_);
  setNonBlocking(p->stderr_);
  return p;
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true, Clock::now() + std::chrono::seconds(10));
  }
  closeFd(stdin_);
  closeFd(stdinReader_);
  closeFd(stdout_);
  closeFd(stderr_);
}

Status EngineProcess::Write(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (stdin_ < 0) return Fail(Error::New("standard input is closed"));
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("write standard input"));
    if (Clock::now() >= deadline) return Fail(Error::New("write standard input: timed out"));
    pollfd pfd{stdin_, POLLOUT, 0};
    ::poll(&pfd, 1, millisUntil(deadline));
  }
  return platform::Ok();
}

Status EngineProcess::WriteLine(std::string_view line, Millis timeout) {
  std::string bytes(line);
  bytes.push_back('\n');
  return Write(bytes, timeout);
}

void EngineProcess::CloseStdin() { closeFd(stdin_); }

void EngineProcess::CloseStdout() { closeFd(stdout_); }

bool EngineProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t n = 0;
  if (stdout_ >= 0) fds[n++] = pollfd{stdout_, POLLIN, 0};
  if (stderr_ >= 0) fds[n++] = pollfd{stderr_, POLLIN, 0};
  if (n == 0) return false;
  ::poll(fds, n, millisUntil(deadline));
  if (stdout_ >= 0) drain(stdout_, out_);
  if (stderr_ >= 0) drain(stderr_, err_);
  return stdout_ >= 0 || stderr_ >= 0;
}

Result<std::string> EngineProcess::ReadLine(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t lf = out_.find('\n', outRead_);
    if (lf != std::string::npos) {
      std::string line = out_.substr(outRead_, lf - outRead_);
      outRead_ = lf + 1;
      return line;
    }
    if (stdout_ < 0) return Fail(Error::New("standard output ended"));
    if (Clock::now() >= deadline) return Fail(Error::New("read standard output: timed out"));
    pump(deadline);
  }
}

bool EngineProcess::reap(bool wait, Clock::time_point deadline) {
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (!wait || Clock::now() >= deadline) break;
    ::poll(nullptr, 0, 2);
  }
  return reaped_;
}

EngineProcess::Outcome EngineProcess::Finish(Millis timeout, bool closeStdin) {
  const auto deadline = Clock::now() + timeout;
  if (closeStdin) CloseStdin();
  // Until the process has exited, keep reading so that it never blocks on a
  // full pipe; once it has, read what it left behind.
  while (!reap(false, deadline) && Clock::now() < deadline) {
    if (!pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)))) {
      reap(true, deadline);
      break;
    }
  }
  Outcome outcome;
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true, Clock::now() + std::chrono::seconds(10));
  } else {
    outcome.exited = true;
    // Output left by the process itself is complete at its exit, unless it
    // passed the descriptors on; do not wait past the deadline for that.
    while (pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(5))) && Clock::now() < deadline) {
    }
  }
  outcome.exitStatus = exitStatus_;
  outcome.out = out_;
  outcome.err = err_;
  return outcome;
}

bool EngineProcess::Running() { return !reap(false, Clock::now()); }

std::string EngineProcess::WaitChannel() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/wchan");
  std::string channel;
  std::getline(f, channel);
  return channel;
}

size_t EngineProcess::UnreadInput() const {
  int n = 0;
  if (stdinReader_ < 0 || ::ioctl(stdinReader_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

namespace {

// A number field ("VmRSS:", "Threads:") of /proc/<pid>/status.
std::optional<long> statusField(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> EngineProcess::ResidentKiB() const { return statusField(pid_, "VmRSS:"); }

std::optional<long> EngineProcess::ThreadCount() const { return statusField(pid_, "Threads:"); }

std::optional<long> EngineProcess::OpenFileCount() const {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
  if (ec) return std::nullopt;
  long n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

}  // namespace orbelune::testing
