// One transport candidate of a peer, its validation and the helpers every
// subsystem uses to compare, convert and bound candidate lists.
//
// Everything here is a pure function over values and safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::wire {

struct Endpoint {
  std::string Type;             // "host", "srflx", "port-map" or "global-v6"
  std::string Address;          // IP text
  uint16_t Port = 0;
  std::string Transport;        // "udp"
  std::string MappingProtocol;  // "pcp", "nat-pmp" or "upnp-igd" for "port-map", else empty

  bool operator==(const Endpoint& other) const = default;

  // The first violated endpoint rule, checked in a fixed order: transport,
  // port, address length, unicast address, type, the address class the type
  // demands, mapping protocol. Returns one of the fixed errors below.
  platform::Status validate() const;

  // The JSON form: {"type","address","port","transport"} in this order, then
  // "mappingProtocol" only when it is set. Events embed it as a raw value so
  // that it keeps this member order. Fails only for a string that is not
  // valid UTF-8 (never for a validated endpoint).
  platform::Result<std::string> MarshalJSON() const;

  // Strict decoding of one JSON endpoint object (only the five known members,
  // each at most once; "type", "address", "port" and "transport" required, in
  // that order), followed by validate(). On failure *this keeps its previous
  // value. Errors: those of the strict object reader (wire/strict_object.h),
  // the missing- and invalid-field errors, or validate()'s.
  platform::Status UnmarshalJSON(std::string_view json);
};

// Endpoint type names and the protocol names of gateway mappings.
inline constexpr std::string_view kEndpointHost = "host";
inline constexpr std::string_view kEndpointSrflx = "srflx";
inline constexpr std::string_view kEndpointPortMap = "port-map";
inline constexpr std::string_view kEndpointGlobalV6 = "global-v6";
inline constexpr std::string_view kTransportUDP = "udp";
inline constexpr std::string_view kMappingPCP = "pcp";
inline constexpr std::string_view kMappingNATPMP = "nat-pmp";
inline constexpr std::string_view kMappingUPnPIGD = "upnp-igd";

// Bounds of endpoint lists.
inline constexpr size_t kMaxDescriptorEndpoints = 16;
inline constexpr size_t kMaxCandidateInput = 128;
inline constexpr size_t kMaxEndpointAddressBytes = 64;

// Fixed errors of endpoint validation, in rule order.
const platform::Error& ErrTransportNotUDP();            // "native-direct: transport must be udp"
const platform::Error& ErrEndpointPortZero();           // "native-direct: endpoint port is zero"
const platform::Error& ErrEndpointAddressBounded();     // "native-direct: endpoint address is bounded"
const platform::Error& ErrEndpointAddressNotUnicast();  // "...: endpoint address is not a unicast IP"
const platform::Error& ErrUnsupportedEndpointType();    // "native-direct: unsupported endpoint type"
const platform::Error& ErrGlobalV6NotGlobal();          // "...: global-v6 candidate must be a public 2000::/3 address"
const platform::Error& ErrSrflxNotPublic();             // "...: srflx candidate must be a public IPv4 address"
const platform::Error& ErrPortMapNotPublic();           // "...: port-map candidate must be a public address"
const platform::Error& ErrHostIsGlobalV6();             // "...: public IPv6 host must be global-v6"
const platform::Error& ErrUnsupportedMappingProtocol(); // "native-direct: unsupported mapping protocol"
const platform::Error& ErrPortMapNeedsProtocol();       // "...: port-map endpoint needs mapping protocol"
const platform::Error& ErrMappingProtocolNotMapped();   // "...: mapping protocol on non-mapped endpoint"
// List errors.
const platform::Error& ErrEndpointCount();        // "native-direct: endpoint count is bounded"
const platform::Error& ErrCandidateInputCount();  // "native-direct: candidate input count is bounded"
const platform::Error& ErrDuplicateEndpoint();    // "native-direct: duplicate endpoint"
// normalizeEndpoint of an address without IP or port.
const platform::Error& ErrInvalidObservedAddress();  // "native-direct: STUN returned invalid address"

// Outside 0.0.0.0, 255.255.255.255, 127/8, 224/4, 169.254/16 and the RFC 1918
// ranges; only the 4-byte form counts (an IPv4-mapped IPv6 address is not
// IPv4 here). Shared address space (100.64/10) and 240/4 count as public.
bool isPublicIPv4(const platform::IPAddr& ip);
// In 2000::/3 (RFC 4291 section 2.5.4) and outside the documentation prefix
// 2001:db8::/32 (RFC 3849); only the 16-byte form counts.
bool isGlobalV6(const platform::IPAddr& ip);

// "address:port", the address in brackets when it holds a colon; the address
// text is used exactly as written, so only byte-equal texts collide.
std::string endpointKey(const Endpoint& ep);

// The empty text, "pcp", "nat-pmp" or "upnp-igd" (case-sensitive).
bool validMappingProtocol(std::string_view protocol);

// 0 "port-map", 1 "srflx", 2 "global-v6", 3 "host", 4 anything else.
int endpointTypeRank(std::string_view type);

// Descriptor lists: 1 to 16 entries (ErrEndpointCount), then
// validateEndpointValues.
platform::Status validateEndpoints(std::span<const Endpoint> endpoints);
// Candidate lists: 1 to 128 entries (ErrCandidateInputCount), each valid in
// list order (the first endpoint's error), no key twice
// (ErrDuplicateEndpoint).
platform::Status validateEndpointValues(std::span<const Endpoint> endpoints);

// An endpoint for an observed UDP address (a STUN answer or a probe source):
// canonical address text (IPv4-mapped written as IPv4), type "srflx" when
// `type` is empty, and "srflx"/"host" turned "global-v6" for an IPv6 address.
// Fails with ErrInvalidObservedAddress when the address has no IP or port 0,
// else with the endpoint's validation error.
platform::Result<Endpoint> normalizeEndpoint(const platform::UDPAddr& addr, std::string_view type,
                                             std::string_view mappingProtocol);

// The socket address to send to. An address text that does not parse (a zone
// suffix included) gives an address without IP; convert validated endpoints
// only.
platform::UDPAddr endpointToUDPAddr(const Endpoint& ep);

}  // namespace orbelune::wire
