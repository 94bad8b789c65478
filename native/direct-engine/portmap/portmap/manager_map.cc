// Making the one mapping: gateway selection and the attempts in rank order.
#include <string>
#include <utility>

#include "portmap/portmap/default_discover.h"
#include "portmap/portmap/errors.h"
#include "portmap/portmap/external_address.h"
#include "portmap/portmap/gateway_ranking.h"
#include "portmap/portmap/manager.h"

namespace orbelune::portmap {

using platform::Context;
using platform::Error;
using platform::MutexLock;
using platform::Result;

Result<Mapping> Manager::Map(const Context& ctx, uint16_t internalPort) {
  if (internalPort == 0) return platform::Fail(ErrMappedPortInvalid());
  MutexLock serial(mapMu_);
  {
    MutexLock lock(mu_);
    if (closed_) return platform::Fail(ErrPortMapperClosed());
    if (active_) return platform::Fail(ErrMappingAlreadyActive());
  }
  // All gateway work runs without mu_.
  std::optional<Error> failed;
  // A second pass only with gateways from the shared knowledge: when all of
  // those learnt before this call failed, the network may have changed under
  // them (a gateway restarted elsewhere), and what discovery finds now is
  // tried too.
  for (int pass = 0; pass < 2; ++pass) {
    auto selection = select(ctx);
    if (!selection) return platform::Fail(failed.value_or(selection.error()));
    auto mapped = mapOnFirst(ctx, *selection, internalPort);
    if (mapped || !selection->knowledge || !isGatewayFailure(mapped.error())) return mapped;
    selection->knowledge->MappingFailed(selection->round);
    failed = mapped.error();
    if (selection->waited || ctx.IsDone()) break;
  }
  return platform::Fail(*failed);
}

Result<Mapping> Manager::mapOnFirst(const Context& ctx, const Selection& selection, uint16_t internalPort) {
  std::optional<Error> lastErr;
  for (const auto& gateway : selection.gateways) {
    const auto protocol = mappingProtocol(gateway->Type());
    if (!protocol) continue;  // unsupported: the last error stays as it was
    auto mapping = mapOnGateway(ctx, gateway, *protocol, internalPort);
    if (!mapping) {
      lastErr = mapping.error();
      continue;
    }
    {
      MutexLock lock(mu_);
      if (!closed_ && !active_) {
        gateway_ = gateway;
        gatewayRound_ = selection.knowledge ? selection.round : 0;
        active_ = *mapping;
        cleanup_ = *mapping;
        startRenewalLocked();
        return *mapping;
      }
    }
    // Closed or mapped meanwhile: this mapping is not kept.
    (void)deleteMapping(gateway, timeout_, internalPort);
    MutexLock lock(mu_);
    return platform::Fail(closed_ ? ErrPortMapperClosed() : ErrMappingAlreadyActive());
  }
  return platform::Fail(lastErr.value_or(ErrNoSupportedGateway()));
}

bool Manager::isGatewayFailure(const Error& err) {
  return !platform::Is(err, ErrPortMapperClosed()) && !platform::Is(err, ErrMappingAlreadyActive()) &&
         !platform::Is(err, ErrNoSupportedGateway());
}

Result<Mapping> Manager::mapOnGateway(const Context& ctx, const std::shared_ptr<Gateway>& gateway,
                                      std::string_view protocol, uint16_t internalPort) {
  // One limit covers the mapping and the address query together.
  auto [op, endOp] = Context::WithTimeout(ctx, timeout_);
  const bool sent = !op.Err().has_value();
  auto external = gateway->AddPortMapping(op, kMappingTransport, internalPort, kMappingDescription, lease_);
  if (!external) {
    // A request whose answer was still awaited when its time ran out may
    // have reached the gateway all the same.
    const bool unanswered = sent && op.Err().has_value();
    endOp();
    if (unanswered) keepUnanswered(gateway, protocol, internalPort);
    return platform::Fail(
        Error::Wrap("native-direct: add " + std::string(protocol) + " UDP mapping: %w", external.error()));
  }
  if (!validExternalPort(*external)) {
    endOp();
    (void)deleteMapping(gateway, timeout_, internalPort);
    return platform::Fail("native-direct: " + std::string(protocol) + " gateway returned invalid external port");
  }
  auto address = externalAddress(op, gateway);
  endOp();
  if (!address) {
    (void)deleteMapping(gateway, timeout_, internalPort);
    return platform::Fail(address.error());
  }
  const auto externalPort = static_cast<uint16_t>(*external);
  Mapping mapping;
  mapping.Endpoint = wire::Endpoint{std::string(wire::kEndpointPortMap), address->String(), externalPort,
                                    std::string(kMappingTransport), std::string(protocol)};
  mapping.InternalPort = internalPort;
  mapping.ExternalPort = externalPort;
  mapping.Protocol = std::string(protocol);
  mapping.ExpiresAt = expiryFromNow();
  return mapping;
}

void Manager::keepUnanswered(const std::shared_ptr<Gateway>& gateway, std::string_view protocol,
                             uint16_t internalPort) {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      // A kept mapping has its own record, and the first unanswered request
      // is the one that may have been made; otherwise this one is deleted at
      // Close, unless a later Map keeps a mapping and replaces it.
      if (!active_ && !cleanup_) {
        gateway_ = gateway;
        Mapping maybe;
        maybe.InternalPort = internalPort;
        maybe.Protocol = std::string(protocol);
        cleanup_ = std::move(maybe);
      }
      return;
    }
  }
  // Close has run and found nothing to delete: delete it here.
  (void)deleteMapping(gateway, timeout_, internalPort);
}

Result<GatewayList> Manager::selectGateways(const Context& ctx) {
  auto selection = select(ctx);
  if (!selection) return platform::Fail(selection.error());
  return std::move(selection->gateways);
}

Result<Manager::Selection> Manager::select(const Context& ctx) {
  Config config;
  {
    MutexLock lock(mu_);
    config = config_;
  }
  Selection selection;
  if (config.Gateway) {
    selection.gateways = {config.Gateway};
    return selection;
  }
  if (config.Factory && (config.GatewayIP || config.LocalIP)) {
    auto gateway = config.Factory(ctx, cloneIP(config.GatewayIP), cloneIP(config.LocalIP));
    if (!gateway) return platform::Fail(gateway.error());
    if (!*gateway) return platform::Fail(ErrNoSupportedGateway());
    selection.gateways = {std::move(*gateway)};
    return selection;
  }
  Result<GatewayList> found;
  if (config.Knowledge) {
    auto learnt = config.Knowledge->Gateways(ctx);
    if (!learnt) return platform::Fail(learnt.error());
    found = std::move(learnt->found);
    selection.knowledge = std::move(config.Knowledge);
    selection.round = learnt->round;
    selection.waited = learnt->waited;
  } else {
    found = config.Discover ? config.Discover(ctx) : defaultDiscover(ctx);
  }
  if (!found) return platform::Fail(found.error());
  selection.gateways = rankGateways(*found);
  if (selection.gateways.empty()) return platform::Fail(ErrNoSupportedGateway());
  return selection;
}

}  // namespace orbelune::portmap
