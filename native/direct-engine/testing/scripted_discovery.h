// A gateway discovery whose answers a test scripts, and which counts its
// runs. Run n answers the n-th scripted answer, and the last one again once
// the script is used up. While the discovery is held, a run that starts
// waits for Release() or for its context to end, and then answers the
// context's error, as a search cut short would.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::testing {

class ScriptedDiscovery final : public std::enable_shared_from_this<ScriptedDiscovery> {
 public:
  explicit ScriptedDiscovery(std::vector<platform::Result<portmap::GatewayList>> answers);

  // The discovery function; it keeps this object alive.
  portmap::DiscoverFunc Func();

  // Runs that start from now on wait for Release().
  void Hold() EXCLUDES(mu_);
  // Lets every held run answer.
  void Release() EXCLUDES(mu_);

  // Runs started and ended so far.
  int Runs() const EXCLUDES(mu_);
  int Ended() const EXCLUDES(mu_);
  // Waits (in real time, at most timeout) until n runs have started.
  bool AwaitRuns(int n, std::chrono::milliseconds timeout) const EXCLUDES(mu_);

 private:
  platform::Result<portmap::GatewayList> run(const platform::Context& ctx) EXCLUDES(mu_);

  const std::vector<platform::Result<portmap::GatewayList>> answers_;
  mutable platform::Mutex mu_;  // guards everything below
  mutable platform::CondVar changed_;
  std::optional<platform::Signal> gate_ GUARDED_BY(mu_);  // set while held
  int runs_ GUARDED_BY(mu_) = 0;
  int ended_ GUARDED_BY(mu_) = 0;
};

}  // namespace orbelune::testing
