#include "portmap/discover_desktop/upnp_igd_gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/lease_seconds.h"
#include "portmap/discover_desktop/port_table.h"
#include "portmap/discover_desktop/upnp_description.h"
#include "portmap/gateway/bounded_call.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::Result;
using platform::Status;

const platform::Error& ErrNoUpnpIgd() {
  static const platform::Error e = platform::Error::New("upnp: no internet gateway device found");
  return e;
}

namespace {

// Where SSDP searches go (UPnP Device Architecture, section 1.3).
const IPAddr kSSDPGroup = IPAddr::V4(239, 255, 255, 250);
// SSDP listens this long at most (miniupnpc waits at least one second too).
constexpr int kSearchMillis = 1000;
// IGDv2 (WANIPConnection:2) limits a lease to one week.
constexpr uint32_t kMaxLeaseV2 = 604800;
constexpr uint32_t kMaxLeaseV1 = 0x7fffffff;
// Error codes of AddPortMapping that have a way around them.
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;

// What the client knows of one IGD; fixed once found, shared with helper
// tasks that may outlive the gateway object.
struct igdInfo {
  std::string controlURL;
  std::string serviceType;
  std::string lanAddress;  // this host's address toward the IGD
  IPAddr deviceIP;
  int deviceVersion = 1;
  WanService service;
};

platform::Error upnpError(const char* action, int code) {
  const char* text = strupnperror(code);
  return platform::Error::New(std::string("upnp: ") + action + ": " + std::to_string(code) +
                              (text != nullptr ? std::string(" ") + text : std::string()));
}

Result<int> addMapping(const igdInfo& igd, PortTable& ports, int internalPort, const std::string& description,
                       std::chrono::nanoseconds lease) {
  const std::string internal = std::to_string(internalPort);
  // A refresh asks for the port it has; a new mapping for the same port.
  std::string external = std::to_string(ports.Get(internalPort).value_or(static_cast<uint16_t>(internalPort)));
  const uint32_t maxLease = igd.service.version >= 2 ? kMaxLeaseV2 : kMaxLeaseV1;
  std::string leaseText = std::to_string(leaseSeconds(lease, maxLease));
  const char* ctl = igd.controlURL.c_str();
  const char* st = igd.serviceType.c_str();
  int r = UPNP_AddPortMapping(ctl, st, external.c_str(), internal.c_str(), igd.lanAddress.c_str(), description.c_str(),
                              "UDP", nullptr, leaseText.c_str());
  if (r == kOnlyPermanentLeasesSupported) {
    // Some IGDv1 devices refuse any finite lease; renewals re-add and Close
    // deletes, so a permanent one is safe to ask for.
    leaseText = "0";
    r = UPNP_AddPortMapping(ctl, st, external.c_str(), internal.c_str(), igd.lanAddress.c_str(), description.c_str(),
                            "UDP", nullptr, leaseText.c_str());
  }
  if (r == kConflictInMappingEntry && igd.service.version >= 2) {
    // The port is taken by another host: IGDv2 picks a free one for us.
    std::array<char, 8> reserved{};
    r = UPNP_AddAnyPortMapping(ctl, st, external.c_str(), internal.c_str(), igd.lanAddress.c_str(), description.c_str(),
                               "UDP", nullptr, leaseText.c_str(), reserved.data());
    if (r == UPNPCOMMAND_SUCCESS) external = reserved.data();
  }
  if (r != UPNPCOMMAND_SUCCESS) return platform::Fail(upnpError("AddPortMapping", r));
  const int port = std::atoi(external.c_str());
  if (port >= 1 && port <= 65535) ports.Set(internalPort, static_cast<uint16_t>(port));
  return port;
}

class upnpIgdGateway final : public Gateway {
 public:
  explicit upnpIgdGateway(std::shared_ptr<const igdInfo> igd)
      : igd_(std::move(igd)), ports_(std::make_shared<PortTable>()) {}

  Result<int> AddPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                             std::string_view description, std::chrono::nanoseconds lease) override {
    if (protocol != "udp") return platform::Fail("upnp: unsupported protocol " + std::string(protocol));
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("upnp: invalid internal port");
    // The helper records the port even when it answers late, so a later
    // deletion still finds it.
    auto r = callBounded(ctx, [igd = igd_, ports = ports_, internalPort, desc = std::string(description), lease] {
      return addMapping(*igd, *ports, internalPort, desc, lease);
    });
    if (!r) return platform::Fail(r.error());
    return *r;
  }

  Status DeletePortMapping(const Context& ctx, std::string_view protocol, int internalPort) override {
    if (protocol != "udp") return platform::Fail("upnp: unsupported protocol " + std::string(protocol));
    const std::string external =
        std::to_string(ports_->Get(internalPort).value_or(static_cast<uint16_t>(internalPort)));
    auto r = callBounded(ctx, [igd = igd_, ports = ports_, internalPort, external]() -> Status {
      const int code =
          UPNP_DeletePortMapping(igd->controlURL.c_str(), igd->serviceType.c_str(), external.c_str(), "UDP", nullptr);
      if (code != UPNPCOMMAND_SUCCESS) return platform::Fail(upnpError("DeletePortMapping", code));
      ports->Erase(internalPort);
      return platform::Ok();
    });
    if (!r) return platform::Fail(r.error());
    return *r;
  }

  Result<IPAddr> GetDeviceAddress() override { return igd_->deviceIP; }
  Result<IPAddr> GetInternalAddress() override {
    auto ip = IPAddr::Parse(igd_->lanAddress);
    if (!ip) return platform::Fail("upnp: unreadable local address " + igd_->lanAddress);
    return *ip;
  }
  Result<IPAddr> GetExternalAddress() override {
    std::array<char, 64> text{};
    const int r = UPNP_GetExternalIPAddress(igd_->controlURL.c_str(), igd_->serviceType.c_str(), text.data());
    if (r != UPNPCOMMAND_SUCCESS) return platform::Fail(upnpError("GetExternalIPAddress", r));
    auto ip = IPAddr::Parse(text.data());
    if (!ip) return platform::Fail("upnp: GetExternalIPAddress: unreadable address");
    return *ip;
  }
  std::string Type() override { return upnpGatewayType(igd_->deviceVersion, igd_->service); }

 private:
  const std::shared_ptr<const igdInfo> igd_;
  const std::shared_ptr<PortTable> ports_;
};

// The device version from the root description; miniupnpc keeps only the
// services.
int deviceVersionOf(const char* rootDescURL, unsigned int scopeID, const WanService& service) {
  int size = 0;
  int status = 0;
  char* doc = static_cast<char*>(miniwget(rootDescURL, &size, scopeID, &status));
  std::optional<std::string_view> text;
  if (doc != nullptr && size > 0) text = std::string_view(doc, static_cast<size_t>(size));
  const int version = upnpDeviceVersion(text, service);
  std::free(doc);
  return version;
}

}  // namespace

Result<std::shared_ptr<Gateway>> ProbeUpnpIgdGateway(const Context& ctx) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  // Without a route for the SSDP group there is nobody to ask, and miniupnpc
  // would report its failed send on standard error, which this process
  // keeps silent.
  if (!LocalAddressToward(kSSDPGroup)) return platform::Fail(ErrNoUpnpIgd());
  int delay = kSearchMillis;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - platform::MonoClock::now());
    delay = static_cast<int>(std::clamp<int64_t>(left.count(), 1, kSearchMillis));
  }
  // Version 2 devices answer searches for version 1 as well.
  static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};
  int err = 0;
  // "" turns off the query of a local SSDP daemon: its socket is not bound
  // to this network namespace.
  UPNPDev* devices = upnpDiscoverDevices(kTypes, delay, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &err, 1);
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan{};
  // 1: a connected IGD; 2: an IGD that reports no connection or a reserved
  // external address (worth a try: the mapping request will tell).
  const int found = devices != nullptr ? UPNP_GetValidIGD(devices, &urls, &data, lan.data(), lan.size()) : 0;
  const unsigned int scope = devices != nullptr ? devices->scope_id : 0;
  freeUPNPDevlist(devices);
  std::optional<std::shared_ptr<Gateway>> gateway;
  if ((found == 1 || found == 2) && urls.controlURL != nullptr) {
    // The service version comes from the root description, which miniupnpc
    // read; the SSDP answer names whatever was searched for.
    if (auto service = parseWanServiceType(data.first.servicetype)) {
      auto igd = std::make_shared<igdInfo>();
      igd->controlURL = urls.controlURL;
      igd->serviceType = data.first.servicetype;
      igd->lanAddress = lan.data();
      igd->deviceIP = upnpURLHost(urls.rootdescURL);
      igd->service = *service;
      igd->deviceVersion = deviceVersionOf(urls.rootdescURL, scope, *service);
      gateway = std::make_shared<upnpIgdGateway>(std::move(igd));
    }
  }
  FreeUPNPUrls(&urls);
  if (!gateway) return platform::Fail(ErrNoUpnpIgd());
  return *gateway;
}

}  // namespace orbelune::portmap
