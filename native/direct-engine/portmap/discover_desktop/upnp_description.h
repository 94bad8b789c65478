// What the UPnP client reads from an IGD's descriptions beyond what miniupnpc
// gives it: the version of the root device, the kind and version of the WAN
// connection service, and the gateway's Type text; pure functions over text.
// And miniupnpc's own reading of the root description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct IGDdatas;

namespace orbelune::portmap {

// miniupnpc's parse of a root description into igd. The parser may read a
// little past the end it is given (a description that ended at a page
// boundary crashed it), so it reads a copy followed by zeroed slack.
void parseRootDescription(std::string_view rootDescription, IGDdatas& igd);

// The version N of the root device when the first <deviceType> element of
// the root description is urn:schemas-upnp-org:device:InternetGatewayDevice:N
// (N from 1 to 9); nullopt otherwise.
std::optional<int> igdDeviceVersion(std::string_view rootDescription);

struct WanService {
  std::string_view kind;  // "IP" or "PPP"
  int version = 0;        // 1 to 9
};

// urn:schemas-upnp-org:service:WANIPConnection:N or ...:WANPPPConnection:N.
std::optional<WanService> parseWanServiceType(std::string_view serviceType);

// The device version the client keeps: the root description's (when it was
// read and names one), else 2 for a version 2 service and 1 otherwise.
int upnpDeviceVersion(std::optional<std::string_view> rootDescription, const WanService& service);

// The gateway's Type text, e.g. "UPNP (IG2-IP1)".
std::string upnpGatewayType(int deviceVersion, const WanService& service);

}  // namespace orbelune::portmap
