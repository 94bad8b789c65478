// Resolution of "host:port" text to UDP addresses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::platform {

// The text is not a usable "host:port" ("invalid host:port text").
const Error& ErrInvalidHostPort();
// The name resolved to no IP address ("no such host").
const Error& ErrNoSuchHost();

// Looks a host name up; blocks. Tests substitute their own.
using HostLookup = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;

// The system's resolver (getaddrinfo, UDP only), addresses in its order.
Result<std::vector<IPAddr>> SystemLookup(const std::string& host);

// Resolves "host:port". The host is an IPv4 literal, a bracketed IPv6
// literal ("[2001:db8::1]:3478"), or a name that is looked up; literals
// never reach the resolver. The port is decimal, 1 to 65535, and required.
// Returns every address found (system order, without repeats).
//
// The lookup runs on a helper thread and ctx bounds the wait: once ctx
// ends the call returns its error (wrapped, Is() finds it), and the late
// answer is dropped. Fails with ErrInvalidHostPort, ErrNoSuchHost, a
// lookup error or the context's error.
Result<std::vector<UDPAddr>> ResolveUDPAddrs(const Context& ctx, std::string_view hostport,
                                             const HostLookup& lookup = SystemLookup);

// The first IPv4 address of ResolveUDPAddrs if there is one, else the first.
Result<UDPAddr> ResolveUDPAddr(const Context& ctx, std::string_view hostport,
                               const HostLookup& lookup = SystemLookup);

}  // namespace orbelune::platform
