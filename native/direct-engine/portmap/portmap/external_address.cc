/*
 * Fetches a gateway's outside address under a context's limit and passes on only a public one. The
 * answer is nested: the outer result fails when the bounded call does, the inner one when the
 * gateway does.
 */
#include "portmap/portmap/external_address.h"

#include <utility>

#include "portmap/gateway/bounded_call.h"
#include "portmap/portmap/errors.h"

namespace orbelune::portmap {

using platform::Error;
using platform::IPAddr;
using platform::Result;

Result<IPAddr> externalAddress(const platform::Context& ctx, std::shared_ptr<Gateway> gateway) {
  // The lambda owns a share of the gateway, keeping it alive if the helper outlasts this call.
  auto answer = callBounded(ctx, [gateway = std::move(gateway)] { return gateway->GetExternalAddress(); });
  if (!answer) return platform::Fail(answer.error());  // ctx ended first: its own error
  if (!*answer) return platform::Fail(Error::Wrap("native-direct: external gateway address: %w", answer->error()));
  const IPAddr ip = **answer;
  if (!ip.IsValid() || !isPublicAddress(ip)) return platform::Fail(ErrNonPublicAddress());
  return ip.Unmap();
}

bool isPublicAddress(const IPAddr& ip) {
  if (!ip.IsValid()) return false;
  const IPAddr v = ip.Unmap();
  if (v.IsUnspecified() || v.IsLoopback() || v.IsLinkLocalUnicast() || v.IsMulticast() || v.IsPrivate()) {
    return false;
  }
  return !(v == IPAddr::V4(255, 255, 255, 255));
}

std::optional<IPAddr> cloneIP(const std::optional<IPAddr>& ip) { return ip; }

}  // namespace orbelune::portmap
