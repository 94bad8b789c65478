// Keeping the mapping alive: the renewal task and Renew.
#include <exception>
#include <utility>

#include "portmap/portmap/errors.h"
#include "portmap/portmap/external_address.h"
#include "portmap/portmap/manager.h"

namespace orbelune::portmap {

using platform::Context;
using platform::MutexLock;
using platform::Result;

namespace {

// Half the lease, truncated; 1 s when that is not positive.
std::chrono::nanoseconds renewalInterval(std::chrono::nanoseconds lease) {
  const auto half = lease / 2;
  return half > std::chrono::nanoseconds::zero() ? half : std::chrono::seconds(1);
}

}  // namespace

int64_t Manager::expiryFromNow() const {
  return clock_->UnixMillis() + std::chrono::duration_cast<std::chrono::milliseconds>(lease_).count();
}

void Manager::startRenewalLocked() {
  if (cancel_ || !active_) return;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  try {
    renewalThread_ = std::thread(&Manager::renewalTask, this, ctx, renewalInterval(lease_));
  } catch (const std::exception&) {
    // Without a task the mapping simply lapses at the end of its lease;
    // Close still deletes it.
    return;
  }
  cancel_ = std::move(cancel);
}

void Manager::renewalTask(Context ctx, std::chrono::nanoseconds interval) {
  // A failed renewal changes nothing here: the record keeps its last values
  // and the next attempt comes one interval later. The shared knowledge
  // hears of it, unless the failure is the task's own end.
  while (clock_->Sleep(ctx, interval)) {
    auto renewed = Renew(ctx);
    if (!renewed && !ctx.IsDone()) reportRenewalFailure(renewed.error());
  }
  done_.Raise();
}

void Manager::reportRenewalFailure(const platform::Error& err) {
  if (!isGatewayFailure(err)) return;
  std::shared_ptr<GatewayKnowledge> knowledge;
  uint64_t round = 0;
  {
    MutexLock lock(mu_);
    knowledge = config_.Knowledge;
    round = gatewayRound_;
  }
  if (knowledge && round != 0) knowledge->MappingFailed(round);
}

Result<Mapping> Manager::Renew(const Context& ctx) {
  Mapping mapping;
  std::shared_ptr<Gateway> gateway;
  {
    MutexLock lock(mu_);
    if (closed_) return platform::Fail(ErrPortMapperClosed());
    if (!active_ || !gateway_) return platform::Fail(ErrNoSupportedGateway());
    mapping = *active_;
    gateway = gateway_;
  }
  auto [op, endOp] = Context::WithTimeout(ctx, timeout_);
  auto external = gateway->AddPortMapping(op, kMappingTransport, mapping.InternalPort, kMappingDescription, lease_);
  if (!external) {
    endOp();
    return platform::Fail(external.error());
  }
  if (!validExternalPort(*external)) {
    endOp();
    return platform::Fail(ErrInvalidExternalPort());
  }
  auto address = externalAddress(op, gateway);
  endOp();
  if (!address) return platform::Fail(address.error());

  mapping.ExternalPort = static_cast<uint16_t>(*external);
  mapping.Endpoint.Port = mapping.ExternalPort;
  mapping.Endpoint.Address = address->String();
  mapping.ExpiresAt = expiryFromNow();

  MutexLock lock(mu_);
  if (closed_ || !active_ || gateway_ != gateway || active_->InternalPort != mapping.InternalPort) {
    return platform::Fail(ErrPortMapperClosed());
  }
  active_ = mapping;
  if (cleanup_) cleanup_ = mapping;
  return mapping;
}

}  // namespace orbelune::portmap
