#include "portmap/discover_desktop/discover.h"

#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/natpmp_gateway.h"
#include "portmap/discover_desktop/pcp_gateway.h"
#include "portmap/discover_desktop/upnp_igd_gateway.h"

namespace orbelune::portmap {

using platform::Context;
using platform::Result;

namespace {

using ProbeFunc = std::function<Result<std::shared_ptr<Gateway>>(const Context&)>;

Result<std::shared_ptr<Gateway>> probePCP(const Context& ctx) {
  auto gateway = DefaultGatewayIPv4();
  if (!gateway) return platform::Fail(gateway.error());
  return ProbePcpGateway(ctx, *gateway);
}

// One protocol's search task: probe within the window, deliver, finish. It
// holds the stream, so a consumer that has stopped listening loses nothing.
void runProbe(const std::shared_ptr<GatewayStream>& stream, const Context& ctx, ProbeFunc probe,
              platform::MonoClock::duration limit) {
  auto task = [stream, ctx, probe = std::move(probe), limit] {
    auto [window, end] = Context::WithTimeout(ctx, limit);
    auto found = probe(window);
    end();
    if (found) stream->Deliver(std::move(*found));
    stream->Finish();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception&) {
    stream->Finish();  // this protocol gave up before it started
  }
}

}  // namespace

std::shared_ptr<GatewayStream> DiscoverGateways(const Context& ctx, DiscoveryProtocols protocols) {
  std::vector<std::pair<ProbeFunc, platform::MonoClock::duration>> probes;
  if (protocols.PCP) probes.emplace_back(probePCP, kProbeWindow);
  if (protocols.NATPMP) probes.emplace_back(ProbeNatPmpGateway, kProbeWindow);
  if (protocols.UPnPIGD) probes.emplace_back(ProbeUpnpIgdGateway, kUpnpProbeWindow);
  auto stream = std::make_shared<GatewayStream>(static_cast<int>(probes.size()));
  for (auto& [probe, limit] : probes) runProbe(stream, ctx, std::move(probe), limit);
  return stream;
}

}  // namespace orbelune::portmap
