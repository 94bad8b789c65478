#include "testing/descriptors.h"

#include <cstdlib>

#include "platform/clock.h"

namespace orbelune::testing {

wire::Endpoint HostEndpoint(const platform::UDPAddr& addr) {
  return wire::Endpoint{.Type = std::string(wire::kEndpointHost),
                        .Address = addr.ip.Unmap().String(),
                        .Port = addr.port,
                        .Transport = std::string(wire::kTransportUDP),
                        .MappingProtocol = ""};
}

wire::Descriptor MakeDescriptor(uint64_t generation, std::vector<wire::Endpoint> endpoints, int64_t ttlMillis,
                                std::string from, std::string to) {
  auto capability = wire::NewCapability();
  if (!capability) std::abort();  // the random source is part of the test machine
  wire::Descriptor d;
  d.Version = wire::kDescriptorVersion;
  d.Type = std::string(wire::kSignalType);
  d.State = std::string(wire::kStateDescriptor);
  d.From = std::move(from);
  d.To = std::move(to);
  d.FromIncarnationID = d.From + "-incarnation";
  d.ToIncarnationID = d.To + "-incarnation";
  d.AttemptToken = "attempt-token";
  d.Generation = generation;
  d.ExpiresAt = platform::UnixMillis() + ttlMillis;
  d.EventID = "event-1";
  d.Capability = std::move(*capability);
  d.Endpoints = std::move(endpoints);
  return d;
}

wire::CapabilityBytes CapabilityOf(const wire::Descriptor& d) {
  auto cap = wire::decodeCapability(d.Capability);
  if (!cap) std::abort();
  return *cap;
}

}  // namespace orbelune::testing
