// SOAP actions of a UPnP IGD's WAN connection service (UPnP Device
// Architecture 2.0, section 3.2), each one bounded HTTP exchange with the
// control URL the client has checked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "portmap/discover_desktop/ssdp.h"

namespace orbelune::portmap {

using SoapArgs = std::vector<std::pair<std::string_view, std::string>>;
using SoapValues = std::map<std::string, std::string, std::less<>>;

// The HTTP request that calls action of serviceType at control with args
// (values escaped for XML).
std::string soapRequest(const HttpURL& control, std::string_view serviceType, std::string_view action,
                        const SoapArgs& args);

// The values a reply carries: the child elements of the action's response
// element, or of the UPnPError element of a fault ("errorCode",
// "errorDescription"). Elements repeated keep their first value.
SoapValues parseSoapValues(std::string_view body);

// Calls the action and returns the reply's values. Errors: those of
// httpExchange, "upnp: %s: %d %s" with the UPnP error code of a fault (see
// UpnpErrorCode), "upnp: %s: http status %d" for any other reply but 200.
platform::Result<SoapValues> soapCall(const platform::Context& ctx, const HttpURL& control,
                                      std::string_view serviceType, std::string_view action, const SoapArgs& args);

// The UPnP error code that a soapCall error reports, or 0.
int UpnpErrorCode(const platform::Error& err);

}  // namespace orbelune::portmap
