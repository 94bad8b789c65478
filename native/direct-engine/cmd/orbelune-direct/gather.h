// Local candidate gathering: the machine's interface addresses as "host" and
// "global-v6" candidates, predicted server-reflexive ports, the gateway
// mapping, and the de-duplication that ranks a list before it goes to the
// engine. None of these reports an error: whatever fails contributes no
// candidate. Every list that leaves here ordered holds at most 16 entries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/srflx_candidates.h"
#include "platform/context.h"
#include "platform/interfaces.h"
#include "platform/netaddr.h"
#include "portmap/portmap/direct_port_mapper.h"
#include "wire/endpoint.h"

namespace orbelune::cmd {

// How long one gateway mapping attempt may take, within the session's own
// deadline.
inline constexpr auto kPortMapTimeout = std::chrono::seconds(3);

// One candidate per usable address of every interface that is up, for the
// given port, ranked (RankEndpoints). Loopback and point-to-point interfaces
// are walked too; their unspecified, multicast and loopback addresses are
// skipped, link-local, private and unique-local ones kept. An IPv6 address
// that is global (wire::isGlobalV6) becomes "global-v6", everything else "host". A port
// outside 1-65535 gives an empty list without listing interfaces; so do a
// failed listing and more than 128 usable addresses.
std::vector<wire::Endpoint> localEndpoints(int port,
                                           const platform::InterfaceLister& interfaces = platform::SystemInterfaces);

// Keeps the first endpoint of each key (address and port), whatever its
// type, then ranks: a "host" listed before a "srflx" of the same address and
// port is the one that stays. The engine cleans its STUN results with the
// very same rule.
using engine::deduplicateEndpoints;

// Maps `port` on a gateway with at most kPortMapTimeout of ctx (a fresh
// background context when ctx is null) and appends the mapped endpoint,
// unchecked: the engine validates the whole list. Without a mapper, with port
// 0 or when the mapping fails, the list comes back unchanged.
std::vector<wire::Endpoint> appendPortMapCandidate(const platform::Context* ctx, portmap::DirectPortMapper* mapper,
                                                   uint16_t port, std::vector<wire::Endpoint> list);

// With at least two observed server-reflexive endpoints, appends the port
// predictions of the engine that pass validPredictedEndpoint and are not in
// the list yet (same type, address, port and mapping protocol).
std::vector<wire::Endpoint> appendBoundedPortPredictions(std::span<const wire::Endpoint> observed,
                                                         std::vector<wire::Endpoint> list);

// A "srflx" UDP endpoint without mapping protocol, with a port, whose address
// is an IPv4 text of the public class.
bool validPredictedEndpoint(const wire::Endpoint& ep);

}  // namespace orbelune::cmd
