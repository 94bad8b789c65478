// The SSDP search for UPnP gateways (UPnP Device Architecture 2.0, section
// 1.3) and the rules that decide which answers are worth following: any
// device on the local network can answer a search, so an answer only counts
// when it names the answering device itself as the host of its description,
// and that device sits on a network this host is directly attached to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/interfaces.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

// The two header fields of a search answer the client uses.
struct SsdpAnswer {
  std::string location;  // LOCATION: the URL of the root description
  std::string st;        // ST: the search target answered
};

// An answer datagram: status line "HTTP/1.1 200 OK" (the reason is not
// read), header lines up to an empty line, LOCATION and ST each present
// once (field names in any case). nullopt for anything else.
std::optional<SsdpAnswer> parseSsdpAnswer(std::string_view datagram);

// An http URL whose host is an IP literal ("http://192.0.2.1:5000/desc.xml",
// "http://[fe80::1]/x"): names are refused, since the client follows only the
// address that answered. The port defaults to 80 and the path to "/".
struct HttpURL {
  platform::IPAddr host;
  uint16_t port = 80;
  std::string path = "/";
};
std::optional<HttpURL> parseHttpURL(std::string_view url);

// The description URL handed to the description parser: an IPv4 host, and a
// path of unreserved characters and slashes only, rebuilt from its parts
// (the parser's own URL handling is not to be fed zone ids, brackets or
// escapes from the network). nullopt for anything else.
std::optional<std::string> descriptionURL(const HttpURL& url);

// Whether a search answer from responder may be followed: the responder is
// a unicast IPv4 address (not loopback, unspecified, multicast, broadcast
// or link-local multicast), inside the network of an address of an up,
// non-loopback interface (directly attached), and not one of this host's
// own addresses.
bool validGatewayResponder(const platform::IPAddr& responder, const std::vector<platform::Interface>& interfaces);

// What one search found: the answering address and its answer.
struct SsdpResponse {
  platform::IPAddr responder;
  SsdpAnswer answer;
};

// At most this many answers are kept from one search.
inline constexpr size_t kMaxSsdpResponses = 16;

// Sends M-SEARCH for each search target to 239.255.255.250:1900 from one
// fresh UDP socket and hands each answer that parses to take, in arrival
// order, until take returns true, window passes, ctx ends (which is not an
// error here) or kMaxSsdpResponses answers were handed over. Errors:
// "upnp: ssdp %s: %s" when the socket cannot be made or nothing can be sent.
platform::Status searchSsdp(const platform::Context& ctx, const std::vector<std::string_view>& targets,
                            std::chrono::milliseconds window, const std::function<bool(const SsdpResponse&)>& take);

}  // namespace orbelune::portmap
