#include "portmap/discover_desktop/upnp_igd_gateway.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/interfaces.h"
#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/http_exchange.h"
#include "portmap/discover_desktop/lease_seconds.h"
#include "portmap/discover_desktop/owned_socket.h"
#include "portmap/discover_desktop/port_table.h"
#include "portmap/discover_desktop/upnp_soap.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::Result;
using platform::Status;

const platform::Error& ErrNoUpnpIgd() {
  static const platform::Error& e = platform::Error::Fixed("upnp: no internet gateway device found");
  return e;
}

namespace {

// Where SSDP searches go (UPnP Device Architecture, section 1.3).
const IPAddr kSSDPGroup = IPAddr::V4(239, 255, 255, 250);
// Devices answer a search within MX = 1 s.
constexpr auto kSearchWindow = std::chrono::seconds(1);
// GetExternalAddress takes no context; this bounds it from inside.
constexpr auto kContextFreeLimit = std::chrono::seconds(3);
// IGDv2 (WANIPConnection:2) limits a lease to one week.
constexpr uint32_t kMaxLeaseV2 = 604800;
constexpr uint32_t kMaxLeaseV1 = 0x7fffffff;
// Error codes with a way around them (WANIPConnection:2, section 2.4.16).
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;

// Version 2 devices answer searches for version 1 as well.
constexpr std::string_view kIGDv1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr std::string_view kIGDv2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string valueOf(const SoapValues& values, std::string_view name) {
  const auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

// Whether a socket of this host holds UDP port `port` now: a wildcard bind
// conflicts with any socket on that port. Sends nothing.
bool isUDPPortHeld(int port) {
  const auto sock = OwnedSocket::Open(AF_INET, SOCK_DGRAM, false);
  if (!sock) return true;  // cannot tell: keep the mapping
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(sock->get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0;
}

class UpnpIgdGateway final : public Gateway {
 public:
  explicit UpnpIgdGateway(UpnpIgd igd) : igd_(std::move(igd)) {}

  Result<int> AddPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                             std::string_view description, std::chrono::nanoseconds lease) override {
    if (protocol != "udp") return platform::Fail("upnp: unsupported protocol " + std::string(protocol));
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("upnp: invalid internal port");
    const std::optional<uint16_t> known = ports_.Get(internalPort);
    // A refresh asks for the port it has; a new mapping for the same port.
    std::string external = std::to_string(known.value_or(static_cast<uint16_t>(internalPort)));
    const uint32_t maxLease = igd_.service.version >= 2 ? kMaxLeaseV2 : kMaxLeaseV1;
    std::string leaseText = std::to_string(leaseSeconds(lease, maxLease));
    auto added = add(ctx, "AddPortMapping", external, internalPort, description, leaseText);
    if (!added && UpnpErrorCode(added.error()) == kOnlyPermanentLeasesSupported) {
      // Some IGDv1 devices refuse any finite lease; renewals re-add and Close
      // deletes, and a mapping a killed process left behind is swept by the
      // next new mapping (sweepStale).
      leaseText = "0";
      added = add(ctx, "AddPortMapping", external, internalPort, description, leaseText);
    }
    if (!added && UpnpErrorCode(added.error()) == kConflictInMappingEntry && igd_.service.version >= 2) {
      // The port is taken by another host: IGDv2 picks a free one for us.
      added = add(ctx, "AddAnyPortMapping", external, internalPort, description, leaseText);
      if (added) external = valueOf(*added, "NewReservedPort");
    }
    if (!added) return platform::Fail(added.error());
    const auto port = parsePort(external);
    if (!port) return 0;  // the manager refuses it and deletes the mapping
    ports_.Set(internalPort, static_cast<uint16_t>(*port));
    if (!known) sweepStale(ctx, internalPort, description);
    return *port;
  }

  Status DeletePortMapping(const Context& ctx, std::string_view protocol, int internalPort) override {
    if (protocol != "udp") return platform::Fail("upnp: unsupported protocol " + std::string(protocol));
    const uint16_t external = ports_.Get(internalPort).value_or(static_cast<uint16_t>(internalPort));
    auto r = remove(ctx, external);
    if (!r) return platform::Fail(r.error());
    ports_.Erase(internalPort);
    return platform::Ok();
  }

  Result<IPAddr> GetDeviceAddress() override { return igd_.control.host; }
  Result<IPAddr> GetInternalAddress() override { return igd_.lanAddress; }
  Result<IPAddr> GetExternalAddress() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kContextFreeLimit);
    auto values = soapCall(ctx, igd_.control, igd_.serviceType, "GetExternalIPAddress", {});
    cancel();
    if (!values) return platform::Fail(values.error());
    auto ip = IPAddr::Parse(valueOf(*values, "NewExternalIPAddress"));
    if (!ip) return platform::Fail("upnp: GetExternalIPAddress: unreadable address");
    return *ip;
  }
  std::string Type() override { return upnpGatewayType(igd_.deviceVersion, igd_.service); }

 private:
  Result<SoapValues> add(const Context& ctx, std::string_view action, const std::string& external, int internalPort,
                         std::string_view description, const std::string& lease) {
    return soapCall(ctx, igd_.control, igd_.serviceType, action,
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", external},
                     {"NewProtocol", "UDP"},
                     {"NewInternalPort", std::to_string(internalPort)},
                     {"NewInternalClient", igd_.lanAddress.String()},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", std::string(description)},
                     {"NewLeaseDuration", lease}});
  }

  Result<SoapValues> remove(const Context& ctx, uint16_t external) {
    return soapCall(ctx, igd_.control, igd_.serviceType, "DeletePortMapping",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", "UDP"}});
  }

  // Deletes the permanent mappings that carry our description, point at
  // this host and at a port no socket here holds: what a process killed
  // before its Close left behind when the IGD allowed only permanent
  // leases. Finite leases end by themselves and are left alone. Best
  // effort within ctx: a failure ends the sweep and changes nothing else.
  void sweepStale(const Context& ctx, int keepPort, std::string_view description) {
    std::vector<uint16_t> stale;
    for (int index = 0; index < kMaxSweptEntries && !ctx.IsDone(); ++index) {
      auto entry = soapCall(ctx, igd_.control, igd_.serviceType, "GetGenericPortMappingEntry",
                            {{"NewPortMappingIndex", std::to_string(index)}});
      if (!entry) break;  // 713 SpecifiedArrayIndexInvalid past the end, or a failure
      const auto internal = parsePort(valueOf(*entry, "NewInternalPort"));
      const auto external = parsePort(valueOf(*entry, "NewExternalPort"));
      if (!internal || !external || *internal == keepPort) continue;
      if (valueOf(*entry, "NewProtocol") != "UDP" || valueOf(*entry, "NewLeaseDuration") != "0" ||
          valueOf(*entry, "NewPortMappingDescription") != description) {
        continue;
      }
      const auto client = IPAddr::Parse(valueOf(*entry, "NewInternalClient"));
      if (!client || client->Unmap() != igd_.lanAddress.Unmap() || isUDPPortHeld(*internal)) continue;
      stale.push_back(static_cast<uint16_t>(*external));
    }
    // Deleted after the walk: a deletion renumbers the entries behind it.
    for (const uint16_t external : stale) {
      if (!remove(ctx, external)) break;
    }
  }

  const UpnpIgd igd_;
  PortTable ports_;
};

// The IGD behind one search answer, or nullopt when it fails a check (see
// ProbeUpnpIgdGateway).
std::optional<UpnpIgd> igdFromAnswer(const Context& ctx, const SsdpResponse& response) {
  const auto location = parseHttpURL(response.answer.location);
  if (!location || location->host != response.responder) return std::nullopt;
  const auto descURL = descriptionURL(*location);
  if (!descURL) return std::nullopt;
  const platform::UDPAddr host{location->host, location->port};
  auto description = httpExchange(
      ctx, location->host, location->port,
      "GET " + location->path + " HTTP/1.1\r\nHost: " + host.String() + "\r\nConnection: close\r\n\r\n");
  if (!description || description->status != 200) return std::nullopt;

  IGDdatas data{};
  parseRootDescription(description->body, data);
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, descURL->c_str(), 0);
  std::optional<HttpURL> control;
  if (urls.controlURL != nullptr) control = parseHttpURL(urls.controlURL);
  FreeUPNPUrls(&urls);
  if (!control || control->host != location->host || control->port != location->port) return std::nullopt;
  const auto service = parseWanServiceType(data.first.servicetype);
  if (!service) return std::nullopt;

  UpnpIgd igd;
  igd.control = *control;
  igd.serviceType = data.first.servicetype;
  igd.service = *service;
  igd.deviceVersion = upnpDeviceVersion(description->body, *service);
  auto lan = LocalAddressToward(response.responder);
  if (!lan) return std::nullopt;
  igd.lanAddress = *lan;
  // A device without a connected WAN link cannot forward anything.
  auto status = soapCall(ctx, igd.control, igd.serviceType, "GetStatusInfo", {});
  if (!status || valueOf(*status, "NewConnectionStatus") != "Connected") return std::nullopt;
  return igd;
}

}  // namespace

std::shared_ptr<Gateway> NewUpnpIgdGateway(UpnpIgd igd) { return std::make_shared<UpnpIgdGateway>(std::move(igd)); }

Result<std::shared_ptr<Gateway>> ProbeUpnpIgdGateway(const Context& ctx) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  // Without a route for the SSDP group there is nobody to ask.
  if (!LocalAddressToward(kSSDPGroup)) return platform::Fail(ErrNoUpnpIgd());
  auto interfaces = platform::SystemInterfaces();
  if (!interfaces) return platform::Fail(ErrNoUpnpIgd());
  std::vector<IPAddr> tried;
  std::optional<UpnpIgd> found;
  const auto take = [&](const SsdpResponse& response) {
    // One try per device: it may answer both searches.
    if (std::find(tried.begin(), tried.end(), response.responder) != tried.end()) return false;
    tried.push_back(response.responder);
    if (!validGatewayResponder(response.responder, *interfaces)) return false;
    found = igdFromAnswer(ctx, response);
    return found.has_value();
  };
  auto searched = searchSsdp(ctx, {kIGDv1, kIGDv2}, kSearchWindow, take);
  if (auto err = ctx.Err(); err && !found) return platform::Fail(*err);
  if (!searched || !found) return platform::Fail(ErrNoUpnpIgd());
  return NewUpnpIgdGateway(std::move(*found));
}

}  // namespace orbelune::portmap
