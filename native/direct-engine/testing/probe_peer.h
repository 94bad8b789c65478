// A scripted probe peer: a UDP socket on 127.0.0.1 that sends hand-made
// probes and datagrams and reads what an engine sends back, every wait
// bounded.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"
#include "wire/probe.h"

namespace orbelune::testing {

struct ReceivedDatagram {
  std::vector<uint8_t> data;
  platform::UDPAddr source;
};

struct ReceivedProbe {
  wire::Probe probe;
  platform::UDPAddr source;
};

class ProbePeer {
 public:
  // Binds ip (127.0.0.1 unless given) with a system-chosen port.
  static platform::Result<std::unique_ptr<ProbePeer>> Bind(
      platform::IPAddr ip = platform::IPAddr::V4Loopback());

  platform::UDPAddr Addr() const { return socket_->LocalAddr(); }
  platform::UDPSocket& Socket() { return *socket_; }

  platform::Status Send(std::span<const uint8_t> data, const platform::UDPAddr& dest);
  // Encodes at the current time and sends.
  platform::Status SendProbe(const wire::Probe& probe, const platform::UDPAddr& dest);

  // The next received datagram, or the read error once `timeout` has passed.
  platform::Result<ReceivedDatagram> NextDatagram(platform::MonoClock::duration timeout);
  // The next received datagram that decodes as a probe of `kind` (others are
  // read and dropped), or the read error once `timeout` has passed.
  platform::Result<ReceivedProbe> NextProbe(uint8_t kind, platform::MonoClock::duration timeout);

 private:
  explicit ProbePeer(std::unique_ptr<platform::UDPSocket> socket) : socket_(std::move(socket)) {}
  std::unique_ptr<platform::UDPSocket> socket_;
};

}  // namespace orbelune::testing
