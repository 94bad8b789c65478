// The network as a test scripts it, for what observes it (the gateway
// knowledge's NetworkObserver): the default gateway and the addresses change
// when the test says so. Headers only; safe from any thread.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "portmap/portmap/network_view.h"

namespace orbelune::testing {

class ScriptedNetwork final : public std::enable_shared_from_this<ScriptedNetwork> {
 public:
  explicit ScriptedNetwork(portmap::NetworkView view) : view_(std::move(view)) {}

  // The observer; it keeps this object alive.
  portmap::NetworkObserver Observer() {
    return [self = shared_from_this()] {
      platform::MutexLock lock(self->mu_);
      return self->view_;
    };
  }

  void SetDefaultGateway(std::optional<platform::IPAddr> gateway) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    view_.defaultGateway = gateway;
  }
  void SetAddresses(std::vector<platform::IPAddr> addresses) EXCLUDES(mu_) {
    std::sort(addresses.begin(), addresses.end());
    platform::MutexLock lock(mu_);
    view_.addresses = std::move(addresses);
  }

 private:
  platform::Mutex mu_;  // guards view_
  portmap::NetworkView view_ GUARDED_BY(mu_);
};

}  // namespace orbelune::testing
