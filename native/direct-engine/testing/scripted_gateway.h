// A gateway whose answers a test scripts, and which records every call.
// Scripts are set before the gateway is handed out; the record may be read
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::testing {

class ScriptedGateway final : public portmap::Gateway {
 public:
  struct AddCall {
    std::string protocol;
    int internalPort = 0;
    std::string description;
    std::chrono::nanoseconds lease{0};
  };

  explicit ScriptedGateway(std::string type) : type_(std::move(type)) {}

  // Answers AddPortMapping; the default echoes the internal port.
  std::function<platform::Result<int>(const platform::Context&, const AddCall&)> onAdd;
  // Answers DeletePortMapping; the default succeeds.
  std::function<platform::Status(const platform::Context&, int internalPort)> onDelete;
  // Answers GetExternalAddress; the default is 203.0.113.7.
  std::function<platform::Result<platform::IPAddr>()> onExternal;

  platform::Result<int> AddPortMapping(const platform::Context& ctx, std::string_view protocol, int internalPort,
                                       std::string_view description, std::chrono::nanoseconds lease) override;
  platform::Status DeletePortMapping(const platform::Context& ctx, std::string_view protocol,
                                     int internalPort) override;
  platform::Result<platform::IPAddr> GetDeviceAddress() override;
  platform::Result<platform::IPAddr> GetExternalAddress() override;
  platform::Result<platform::IPAddr> GetInternalAddress() override;
  std::string Type() override { return type_; }

  // Every call in order: "add", "add-done", "delete", "external".
  std::vector<std::string> Events() const EXCLUDES(mu_);
  std::vector<AddCall> Adds() const EXCLUDES(mu_);
  int Deletes() const EXCLUDES(mu_);
  std::vector<int> DeletedPorts() const EXCLUDES(mu_);

 private:
  void record(std::string event) EXCLUDES(mu_);

  const std::string type_;
  mutable platform::Mutex mu_;  // guards the record
  std::vector<std::string> events_ GUARDED_BY(mu_);
  std::vector<AddCall> adds_ GUARDED_BY(mu_);
  std::vector<int> deleted_ GUARDED_BY(mu_);
};

}  // namespace orbelune::testing
