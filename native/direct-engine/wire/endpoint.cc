#include "wire/endpoint.h"

#include <optional>

#include "wire/endpoint_key_set.h"

namespace orbelune::wire {

using platform::Error;
using platform::Fail;
using platform::IPAddr;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::UDPAddr;

const Error& ErrTransportNotUDP() {
  static const Error& e = Error::Fixed("native-direct: transport must be udp");
  return e;
}
const Error& ErrEndpointPortZero() {
  static const Error& e = Error::Fixed("native-direct: endpoint port is zero");
  return e;
}
const Error& ErrEndpointAddressBounded() {
  static const Error& e = Error::Fixed("native-direct: endpoint address is bounded");
  return e;
}
const Error& ErrEndpointAddressNotUnicast() {
  static const Error& e = Error::Fixed("native-direct: endpoint address is not a unicast IP");
  return e;
}
const Error& ErrUnsupportedEndpointType() {
  static const Error& e = Error::Fixed("native-direct: unsupported endpoint type");
  return e;
}
const Error& ErrGlobalV6NotGlobal() {
  static const Error& e = Error::Fixed("native-direct: global-v6 candidate must be a public 2000::/3 address");
  return e;
}
const Error& ErrSrflxNotPublic() {
  static const Error& e = Error::Fixed("native-direct: srflx candidate must be a public IPv4 address");
  return e;
}
const Error& ErrPortMapNotPublic() {
  static const Error& e = Error::Fixed("native-direct: port-map candidate must be a public address");
  return e;
}
const Error& ErrHostIsGlobalV6() {
  static const Error& e = Error::Fixed("native-direct: public IPv6 host must be global-v6");
  return e;
}
const Error& ErrUnsupportedMappingProtocol() {
  static const Error& e = Error::Fixed("native-direct: unsupported mapping protocol");
  return e;
}
const Error& ErrPortMapNeedsProtocol() {
  static const Error& e = Error::Fixed("native-direct: port-map endpoint needs mapping protocol");
  return e;
}
const Error& ErrMappingProtocolNotMapped() {
  static const Error& e = Error::Fixed("native-direct: mapping protocol on non-mapped endpoint");
  return e;
}
const Error& ErrEndpointCount() {
  static const Error& e = Error::Fixed("native-direct: endpoint count is bounded");
  return e;
}
const Error& ErrCandidateInputCount() {
  static const Error& e = Error::Fixed("native-direct: candidate input count is bounded");
  return e;
}
const Error& ErrDuplicateEndpoint() {
  static const Error& e = Error::Fixed("native-direct: duplicate endpoint");
  return e;
}
const Error& ErrInvalidObservedAddress() {
  static const Error& e = Error::Fixed("native-direct: STUN returned invalid address");
  return e;
}

namespace {

// Unicast as the candidate rules mean it: not an unspecified address and not
// multicast. Only the literal 0.0.0.0 and :: count as unspecified, but an
// IPv4-mapped multicast address is multicast.
bool isUnicast(const IPAddr& ip) {
  if (ip == IPAddr::V4Any() || ip == IPAddr::V6Any()) return false;
  return !ip.IsMulticast();
}

bool isEndpointType(std::string_view type) {
  return type == kEndpointHost || type == kEndpointSrflx || type == kEndpointPortMap ||
         type == kEndpointGlobalV6;
}

}  // namespace

bool isPublicIPv4(const IPAddr& ip) {
  if (!ip.Is4()) return false;
  const auto b = ip.Bytes();
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;          // 0.0.0.0
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  if (b[0] == 127) return false;                                             // loopback
  if ((b[0] & 0xf0) == 224) return false;                                    // multicast
  if (b[0] == 169 && b[1] == 254) return false;                              // link-local
  if (b[0] == 10) return false;                                              // RFC 1918
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;                      // RFC 1918
  if (b[0] == 192 && b[1] == 168) return false;                              // RFC 1918
  return true;
}

bool isGlobalV6(const IPAddr& ip) {
  if (!ip.Is6()) return false;
  const auto& b = ip.Bytes16();
  if ((b[0] & 0xe0) != 0x20) return false;                                // 2000::/3
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);  // 2001:db8::/32
}

Status Endpoint::validate() const {
  // Rules in a fixed order; callers and peers see only the first failure.
  if (Transport != kTransportUDP) return Fail(ErrTransportNotUDP());
  if (Port == 0) return Fail(ErrEndpointPortZero());
  if (Address.empty() || Address.size() > kMaxEndpointAddressBytes) {
    return Fail(ErrEndpointAddressBounded());
  }
  const std::optional<IPAddr> ip = IPAddr::Parse(Address);
  if (!ip || !isUnicast(*ip)) return Fail(ErrEndpointAddressNotUnicast());
  if (!isEndpointType(Type)) return Fail(ErrUnsupportedEndpointType());
  if (Type == kEndpointGlobalV6 && !isGlobalV6(*ip)) return Fail(ErrGlobalV6NotGlobal());
  if (Type == kEndpointSrflx && !isPublicIPv4(*ip)) return Fail(ErrSrflxNotPublic());
  if (Type == kEndpointPortMap && !isPublicIPv4(*ip) && !isGlobalV6(*ip)) {
    return Fail(ErrPortMapNotPublic());
  }
  // A global IPv6 interface address is reachable as it stands and must be
  // announced as such, not mixed in with the private host candidates.
  if (Type == kEndpointHost && isGlobalV6(*ip)) return Fail(ErrHostIsGlobalV6());
  if (!validMappingProtocol(MappingProtocol)) return Fail(ErrUnsupportedMappingProtocol());
  if (Type == kEndpointPortMap) {
    if (MappingProtocol.empty()) return Fail(ErrPortMapNeedsProtocol());
  } else if (!MappingProtocol.empty()) {
    return Fail(ErrMappingProtocolNotMapped());
  }
  return Ok();
}

std::string endpointKey(const Endpoint& ep) {
  std::string key;
  key.reserve(ep.Address.size() + 8);
  if (ep.Address.find(':') != std::string::npos) {
    key.append("[").append(ep.Address).append("]");
  } else {
    key.append(ep.Address);
  }
  key.append(":").append(std::to_string(ep.Port));
  return key;
}

bool validMappingProtocol(std::string_view protocol) {
  return protocol.empty() || protocol == kMappingPCP || protocol == kMappingNATPMP ||
         protocol == kMappingUPnPIGD;
}

int endpointTypeRank(std::string_view type) {
  if (type == kEndpointPortMap) return 0;
  if (type == kEndpointSrflx) return 1;
  if (type == kEndpointGlobalV6) return 2;
  if (type == kEndpointHost) return 3;
  return 4;
}

Status validateEndpoints(std::span<const Endpoint> endpoints) {
  if (endpoints.empty() || endpoints.size() > kMaxDescriptorEndpoints) {
    return Fail(ErrEndpointCount());
  }
  return validateEndpointValues(endpoints);
}

Status validateEndpointValues(std::span<const Endpoint> endpoints) {
  if (endpoints.empty() || endpoints.size() > kMaxCandidateInput) {
    return Fail(ErrCandidateInputCount());
  }
  EndpointKeySet seen(endpoints.size());
  for (const Endpoint& ep : endpoints) {
    if (auto st = ep.validate(); !st) return st;
    if (!seen.insert(ep)) return Fail(ErrDuplicateEndpoint());
  }
  return Ok();
}

Result<Endpoint> normalizeEndpoint(const UDPAddr& addr, std::string_view type,
                                   std::string_view mappingProtocol) {
  if (!addr.ip.IsValid() || addr.port == 0) return Fail(ErrInvalidObservedAddress());
  // A dual-stack socket reports IPv4 peers in the mapped form; they are IPv4
  // candidates and are announced in dotted decimal.
  const IPAddr ip = addr.ip.Unmap();
  Endpoint ep;
  ep.Address = ip.String();
  ep.Type = type.empty() ? std::string(kEndpointSrflx) : std::string(type);
  if (!ip.Is4() && (ep.Type == kEndpointSrflx || ep.Type == kEndpointHost)) {
    ep.Type = kEndpointGlobalV6;
  }
  ep.Port = addr.port;
  ep.Transport = kTransportUDP;
  ep.MappingProtocol = mappingProtocol;
  if (auto st = ep.validate(); !st) return Fail(st.error());
  return ep;
}

UDPAddr endpointToUDPAddr(const Endpoint& ep) {
  UDPAddr addr;
  if (auto ip = IPAddr::Parse(ep.Address)) addr.ip = *ip;
  addr.port = ep.Port;
  return addr;
}

}  // namespace orbelune::wire
