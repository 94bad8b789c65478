// The external port a gateway gave each internal port, so that a refresh
// asks for the same port and a deletion names it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/mutex.h"

namespace orbelune::portmap {

class PortTable {
 public:
  std::optional<uint16_t> Get(int internalPort) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    const auto it = ports_.find(internalPort);
    if (it == ports_.end()) return std::nullopt;
    return it->second;
  }
  void Set(int internalPort, uint16_t externalPort) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    ports_[internalPort] = externalPort;
  }
  void Erase(int internalPort) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    ports_.erase(internalPort);
  }

 private:
  platform::Mutex mu_;  // guards ports_
  std::map<int, uint16_t> ports_ GUARDED_BY(mu_);
};

}  // namespace orbelune::portmap
