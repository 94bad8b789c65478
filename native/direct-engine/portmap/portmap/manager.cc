#include "portmap/portmap/manager.h"

#include <utility>

#include "portmap/portmap/errors.h"

namespace orbelune::portmap {

using platform::Context;
using platform::MutexLock;
using platform::Status;

std::shared_ptr<Manager> NewManager(Config config, std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::SystemClock();
  return std::shared_ptr<Manager>(new Manager(std::move(config), std::move(clock)));
}

Manager::Manager(Config config, std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)),
      lease_(config.Lease > std::chrono::nanoseconds::zero() ? config.Lease : kSessionLease),
      timeout_(config.ControlTimeout > std::chrono::nanoseconds::zero() ? config.ControlTimeout
                                                                        : kSessionControlTimeout),
      config_(std::move(config)) {}

Manager::~Manager() { (void)Close(); }

Status Manager::Close() {
  std::optional<platform::CancelFunc> cancel;
  std::thread renewal;
  std::shared_ptr<Gateway> gateway;
  std::optional<Mapping> toDelete;
  {
    MutexLock lock(mu_);
    if (closed_) return platform::Ok();
    closed_ = true;
    cancel = std::exchange(cancel_, std::nullopt);
    renewal = std::move(renewalThread_);
    gateway = gateway_;
    toDelete = active_ ? active_ : cleanup_;
    active_.reset();
    cleanup_.reset();
  }
  if (cancel) {
    // A renewal under way ends early: its gateway calls run under this
    // context. Waiting for it means a refresh never follows the deletion.
    (*cancel)();
    done_.Wait(Context::Background());
  }
  if (renewal.joinable()) renewal.join();
  if (toDelete && gateway) return deleteMapping(gateway, timeout_, toDelete->InternalPort);
  return platform::Ok();
}

Status Manager::deleteMapping(const std::shared_ptr<Gateway>& gateway, std::chrono::nanoseconds timeout,
                              uint16_t internalPort) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  Status result = gateway->DeletePortMapping(ctx, kMappingTransport, internalPort);
  cancel();
  return result;
}

}  // namespace orbelune::portmap
