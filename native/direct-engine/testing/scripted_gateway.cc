#include "testing/scripted_gateway.h"

namespace orbelune::testing {

using platform::IPAddr;
using platform::MutexLock;
using platform::Result;

void ScriptedGateway::record(std::string event) {
  MutexLock lock(mu_);
  events_.push_back(std::move(event));
}

Result<int> ScriptedGateway::AddPortMapping(const platform::Context& ctx, std::string_view protocol, int internalPort,
                                            std::string_view description, std::chrono::nanoseconds lease) {
  const AddCall call{std::string(protocol), internalPort, std::string(description), lease};
  {
    MutexLock lock(mu_);
    events_.push_back("add");
    adds_.push_back(call);
  }
  Result<int> out = onAdd ? onAdd(ctx, call) : Result<int>(internalPort);
  record("add-done");
  return out;
}

platform::Status ScriptedGateway::DeletePortMapping(const platform::Context& ctx, std::string_view /*protocol*/,
                                                    int internalPort) {
  {
    MutexLock lock(mu_);
    events_.push_back("delete");
    deleted_.push_back(internalPort);
  }
  return onDelete ? onDelete(ctx, internalPort) : platform::Ok();
}

Result<IPAddr> ScriptedGateway::GetDeviceAddress() { return IPAddr::V4(192, 0, 2, 1); }

Result<IPAddr> ScriptedGateway::GetExternalAddress() {
  record("external");
  return onExternal ? onExternal() : Result<IPAddr>(IPAddr::V4(203, 0, 113, 7));
}

Result<IPAddr> ScriptedGateway::GetInternalAddress() { return IPAddr::V4(192, 0, 2, 2); }

std::vector<std::string> ScriptedGateway::Events() const {
  MutexLock lock(mu_);
  return events_;
}

std::vector<ScriptedGateway::AddCall> ScriptedGateway::Adds() const {
  MutexLock lock(mu_);
  return adds_;
}

int ScriptedGateway::Deletes() const {
  MutexLock lock(mu_);
  return static_cast<int>(deleted_.size());
}

std::vector<int> ScriptedGateway::DeletedPorts() const {
  MutexLock lock(mu_);
  return deleted_;
}

}  // namespace orbelune::testing
