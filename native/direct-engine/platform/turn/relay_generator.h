// Where relayed transport addresses come from: the server asks an injected
// generator for a packet socket per allocation, so policy (which socket,
// which peers, how many allocations) stays outside the protocol machinery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"

namespace orbelune::platform::turn {

// A generator returns this (or wraps it) when it cannot serve the requested
// address family; the client then gets 440 (Address Family not Supported)
// instead of 508 (Insufficient Capacity).
const Error& ErrAddressFamilyNotSupported();
// The default answer to AllocateEvenPacketConn ("turn: even port unavailable").
const Error& ErrEvenPortUnavailable();

// Sees every datagram the relay socket reads, before any permission check,
// on the allocation's relay thread. Returns true when it consumed or
// refused the datagram, which is then not forwarded; otherwise the datagram
// goes on as coming from `source`, which the filter may rewrite (to hear
// several flows of one peer as that peer). It must not block for long: the
// relay reads nothing while it runs.
using InboundFilter = std::function<bool(std::span<const uint8_t> datagram, UDPAddr& source)>;

struct RelayAllocation {
  // Read by the allocation's relay thread and written by the server's
  // listener thread; closed by the server when the allocation ends.
  std::shared_ptr<PacketConn> conn;
  // Reported to the client as XOR-RELAYED-ADDRESS.
  UDPAddr relayed;
  InboundFilter inboundFilter;  // optional
};

class RelayAddressGenerator {
 public:
  virtual ~RelayAddressGenerator() = default;

  // A relay socket for one allocation. network is "udp4" or "udp6";
  // requestedPort is 0 (any port). Called on the server's listener thread,
  // once per authenticated Allocate request that passed every other check.
  virtual Result<RelayAllocation> AllocatePacketConn(std::string_view network, uint16_t requestedPort) = 0;
  // The same for an Allocate with EVEN-PORT (RFC 8656 section 7.2, without
  // a reservation): the relayed port must be even. A generator that cannot
  // choose its ports keeps this default, and the client gets 508.
  virtual Result<RelayAllocation> AllocateEvenPacketConn(std::string_view network) {
    return Fail(ErrEvenPortUnavailable());
  }
  // Checked once while the server is being created; its error fails the
  // creation.
  virtual Status Validate() = 0;
};

}  // namespace orbelune::platform::turn
