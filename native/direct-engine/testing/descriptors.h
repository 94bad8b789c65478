// Valid descriptors and endpoints for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netaddr.h"
#include "wire/capability.h"
#include "wire/descriptor.h"
#include "wire/endpoint.h"

namespace orbelune::testing {

// A "host" endpoint for a socket address (loopback and private addresses).
wire::Endpoint HostEndpoint(const platform::UDPAddr& addr);

// A valid "descriptor" state with a fresh capability, the given generation
// and endpoints, from `from` to `to`, expiring ttlMillis after now.
wire::Descriptor MakeDescriptor(uint64_t generation, std::vector<wire::Endpoint> endpoints,
                                int64_t ttlMillis = 60'000, std::string from = "peer-a",
                                std::string to = "peer-b");

// The decoded capability of a descriptor (which must be valid).
wire::CapabilityBytes CapabilityOf(const wire::Descriptor& d);

}  // namespace orbelune::testing
