// Reads the device version out of a UPnP root description and the WAN
// service out of a service type, as the UPnP client does with what an IGD
// sends; every Type text built from them must classify as UPnP IGD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portmap/discover_desktop/upnp_description.h"
#include "portmap/portmap/gateway_ranking.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::portmap;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = igdDeviceVersion(text);
  if (version) check(*version >= 1 && *version <= 9);
  const auto service = parseWanServiceType(text);
  if (service) {
    check(service->version >= 1 && service->version <= 9);
    check(service->kind == "IP" || service->kind == "PPP");
    check(mappingProtocol(upnpGatewayType(version.value_or(1), *service)) == "upnp-igd");
  }
  return 0;
}
