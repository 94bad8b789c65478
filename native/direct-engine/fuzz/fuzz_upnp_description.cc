// What an IGD sends the UPnP client, through the steps the client takes
// after discovery: miniupnpc reads the root description (its XML parser)
// and builds the control URLs from the SSDP answer's LOCATION; our code then
// reads the WAN service type, the host and port of those URLs, and the
// device version in the description, and names the gateway's type. The
// parsing inside miniupnpc is not ours (and not instrumented), but ASan
// watches the bytes it copies.
//
// Input: the LOCATION URL, a line feed, then the root description. Without
// a line feed the whole input is the description and the URL is fixed.
// Every Type text built must classify as UPnP IGD.
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "portmap/discover_desktop/ssdp.h"
#include "portmap/discover_desktop/upnp_description.h"
#include "portmap/portmap/gateway_ranking.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::portmap;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  // A C string, as miniupnpc has it from the SSDP answer.
  const std::string location(lf == std::string_view::npos ? "http://192.168.1.1:5000/rootDesc.xml"
                                                          : std::string(input.substr(0, lf)).c_str());
  const std::string_view description = lf == std::string_view::npos ? input : input.substr(lf + 1);

  // The pure readers alone, over the whole description.
  const auto version = igdDeviceVersion(description);
  if (version) check(*version >= 1 && *version <= 9);
  if (const auto service = parseWanServiceType(description)) {
    check(service->version >= 1 && service->version <= 9);
    check(service->kind == "IP" || service->kind == "PPP");
  }

  // As ProbeUpnpIgdGateway: miniupnpc's view of the description first.
  IGDdatas igd{};
  parseRootDescription(description, igd);
  // The client hands the parser only a description URL it rebuilt.
  const auto parsed = parseHttpURL(location);
  const auto descURL = parsed ? descriptionURL(*parsed) : std::nullopt;
  if (!descURL) return 0;
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &igd, descURL->c_str(), 0);
  if (urls.controlURL != nullptr) {
    if (const auto service = parseWanServiceType(igd.first.servicetype)) {
      check(service->version >= 1 && service->version <= 9);
      const int deviceVersion = upnpDeviceVersion(description, *service);
      check(deviceVersion >= 1 && deviceVersion <= 9);
      check(mappingProtocol(upnpGatewayType(deviceVersion, *service)) == "upnp-igd");
    }
  }
  // Any URL miniupnpc built is read as the client reads the control URL.
  for (const char* url : {urls.controlURL, urls.ipcondescURL, urls.controlURL_CIF, urls.controlURL_6FC}) {
    if (url == nullptr) continue;
    if (const auto u = parseHttpURL(url)) check(u->host.IsValid() && u->port >= 1);
  }
  FreeUPNPUrls(&urls);
  return 0;
}
