// What the relay asks the engine about datagrams on the direct socket once
// the engine has handed it over: whether one is a probe request to answer,
// and whether a source is one of the peer's proven flows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/netaddr.h"
#include "platform/packet_conn.h"

namespace orbelune::adapter {

// Answers `datagram` from `source` through `conn` when it is a valid probe
// request for the engine and returns true; false leaves it to the caller.
// Called on the reading thread, so it must not block for long.
using ProbeAnswerFunc =
    std::function<bool(std::span<const uint8_t> datagram, const platform::UDPAddr& source, platform::PacketConn& conn)>;

// True when `source` has proven itself the peer's with a valid probe, recently
// enough to count.
using PeerFlowFunc = std::function<bool(const platform::UDPAddr& source)>;

struct PeerHooks {
  // Probe requests are judged by their capability, not by where they come
  // from: a NAT that maps every destination apart sends the peer's requests
  // from ports the selection never saw.
  ProbeAnswerFunc answer = nullptr;  // optional
  // The peer's traffic through such a NAT leaves by the flow its probes
  // opened, not from the port it was selected on; the relay hears those
  // flows as the selected peer.
  PeerFlowFunc isPeerFlow = nullptr;  // optional
};

}  // namespace orbelune::adapter
