#include "portmap/discover_desktop/gateway_stream.h"

#include <utility>

namespace orbelune::portmap {

using platform::MutexLock;

void GatewayStream::Deliver(std::shared_ptr<Gateway> gateway) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(gateway));
  }
  changed_.Broadcast();
}

void GatewayStream::Finish() {
  {
    MutexLock lock(mu_);
    if (producers_ > 0) --producers_;
  }
  changed_.Broadcast();
}

std::optional<std::shared_ptr<Gateway>> GatewayStream::Next(const platform::Context& ctx) {
  const uint64_t hook = ctx.AddHook([this] {
    MutexLock lock(mu_);
    changed_.Broadcast();
  });
  std::optional<std::shared_ptr<Gateway>> out;
  {
    MutexLock lock(mu_);
    const auto deadline = ctx.Deadline();
    for (;;) {
      if (ctx.IsDone()) break;
      if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        break;
      }
      if (producers_ == 0) break;
      if (deadline) {
        changed_.WaitUntil(mu_, *deadline);
      } else {
        changed_.Wait(mu_);
      }
    }
  }
  ctx.RemoveHook(hook);
  return out;
}

void GatewayStream::WaitProducers() {
  MutexLock lock(mu_);
  while (producers_ > 0) changed_.Wait(mu_);
}

}  // namespace orbelune::portmap
