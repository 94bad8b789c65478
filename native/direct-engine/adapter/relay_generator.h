// The relay-address generator of the loopback TURN server. It creates no
// socket: it hands out the selected direct socket, once, confined to the
// selected peer, and advertises the selected local endpoint as the relayed
// address. All confinement of the relay lives here and in the wrappers:
//   - one allocation per adapter, ever;
//   - the requested address family must match the direct socket's;
//   - only the selected peer (and its proven flows, as the peer) is heard,
//     by the allocation's inbound filter, and only the peer can be sent to,
//     by RestrictedPacketConn (the TURN server itself refuses stream
//     relays).
// Probe requests are answered from the hand-off on, by the same filter: on
// a reader of its own until the allocation, then on the relay's reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "adapter/peer_hooks.h"
#include "adapter/probe_answerer.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"
#include "platform/turn/relay_generator.h"

namespace orbelune::adapter {

// What the relay hears of the direct socket: probe requests that
// `hooks.answer` takes are answered through `conn` and consumed, whoever
// sent them; datagrams from the peer pass; datagrams from another port of
// the peer's IP that `hooks.isPeerFlow` knows pass as the peer's, so the
// relay sees one peer; everything else is dropped without a trace.
platform::turn::InboundFilter peerInboundFilter(PeerHooks hooks, platform::UDPAddr peer,
                                                std::shared_ptr<platform::PacketConn> conn);

// True when the socket's local address can serve `network`: exactly "udp4"
// or "udp6", and the socket bound to that family's kind of address (an
// IPv4-mapped address counting as IPv4) or to a wildcard, which serves both.
bool packetConnFamilyMatches(const platform::PacketConn* socket, std::string_view network);

class DirectRelayGenerator final : public platform::turn::RelayAddressGenerator {
 public:
  // `hooks` (optional) answer the peer's probe requests on the direct
  // socket (see answerProbesUntilAllocated) and name its proven flows.
  DirectRelayGenerator(std::shared_ptr<platform::PacketConn> conn, platform::UDPAddr peer,
                       platform::UDPAddr advertised, PeerHooks hooks = {})
      : peer_(peer), hooks_(std::move(hooks)), advertised_(advertised), conn_(std::move(conn)) {}

  // The socket to hand out from now on.
  void setConn(std::shared_ptr<platform::PacketConn> conn) EXCLUDES(mu_);

  // The one allocation: the socket, sending only to the peer, with the
  // inbound filter above, and the advertised address. Errors, in order: those of
  // Validate, ErrOneAllocationOnly, ErrAllocationFamilyMismatch. A refusal
  // leaves the generator as it was. Stops the probe answerer before the
  // socket changes hands, so only one reader ever reads it.
  platform::Result<platform::turn::RelayAllocation> AllocatePacketConn(std::string_view network,
                                                                      uint16_t requestedPort) override EXCLUDES(mu_);

  // ErrSelectedConnMissing when the socket, the peer or the advertised
  // address is missing or has port 0; ErrRelayAdvertisementNotUnicast when
  // the advertised IP is unspecified or multicast.
  platform::Status Validate() override EXCLUDES(mu_);

  // From the hand-off until the allocation nothing would read the socket:
  // starts a reader that answers the peer's probe requests on it. Does
  // nothing when an allocation was granted already or there is no answer
  // function; fails only when no thread can be started.
  platform::Status answerProbesUntilAllocated() EXCLUDES(mu_);
  // Ends that reader, if it runs (the adapter's close).
  void stopAnswering() EXCLUDES(mu_);

  // Until the allocation is granted, advertises `seen` instead: the address
  // at which the peer reaches the selected socket, in the same address form
  // (a NAT that maps each destination to a new port, or a selected host
  // candidate that the peer sees at the NAT's address). The client then
  // learns the address its peer really answers, and its ICE agent sees no
  // peer-reflexive candidate of its own relay. True when taken.
  bool readvertise(platform::UDPAddr seen) EXCLUDES(mu_);

 private:
  platform::Status validateLocked() const REQUIRES(mu_);

  const platform::UDPAddr peer_;
  const PeerHooks hooks_;

  mutable platform::Mutex mu_;  // guards advertised_, conn_, used_ and answerer_
  platform::UDPAddr advertised_ GUARDED_BY(mu_);
  std::shared_ptr<platform::PacketConn> conn_ GUARDED_BY(mu_);
  bool used_ GUARDED_BY(mu_) = false;  // never cleared: one allocation, ever
  std::unique_ptr<ProbeAnswerer> answerer_ GUARDED_BY(mu_);
};

}  // namespace orbelune::adapter
