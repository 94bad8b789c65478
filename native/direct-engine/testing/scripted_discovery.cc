#include "testing/scripted_discovery.h"

#include <algorithm>
#include <utility>

namespace orbelune::testing {

using platform::MutexLock;
using platform::Result;

ScriptedDiscovery::ScriptedDiscovery(std::vector<Result<portmap::GatewayList>> answers)
    : answers_(std::move(answers)) {}

portmap::DiscoverFunc ScriptedDiscovery::Func() {
  return [self = shared_from_this()](const platform::Context& ctx) { return self->run(ctx); };
}

void ScriptedDiscovery::Hold() {
  MutexLock lock(mu_);
  gate_.emplace();
}

void ScriptedDiscovery::Release() {
  MutexLock lock(mu_);
  if (gate_) gate_->Raise();
  gate_.reset();
}

int ScriptedDiscovery::Runs() const {
  MutexLock lock(mu_);
  return runs_;
}

int ScriptedDiscovery::Ended() const {
  MutexLock lock(mu_);
  return ended_;
}

bool ScriptedDiscovery::AwaitRuns(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = platform::MonoClock::now() + timeout;
  MutexLock lock(mu_);
  while (runs_ < n) {
    if (!changed_.WaitUntil(mu_, deadline) && runs_ < n) return false;
  }
  return true;
}

Result<portmap::GatewayList> ScriptedDiscovery::run(const platform::Context& ctx) {
  std::optional<platform::Signal> gate;
  Result<portmap::GatewayList> answer = portmap::GatewayList{};
  {
    MutexLock lock(mu_);
    gate = gate_;
    if (!answers_.empty()) answer = answers_[std::min<size_t>(static_cast<size_t>(runs_), answers_.size() - 1)];
    ++runs_;
  }
  changed_.Broadcast();
  if (gate && !gate->Wait(ctx)) answer = platform::Fail(*ctx.Err());
  {
    MutexLock lock(mu_);
    ++ended_;
  }
  changed_.Broadcast();
  return answer;
}

}  // namespace orbelune::testing
