// Sockets on the loopback interface for tests and benchmarks.
#pragma once

#include <memory>

#include "platform/udp_socket.h"

namespace orbelune::testing {

// An IPv4 UDP socket on 127.0.0.1 with a system-chosen port, or null when it
// cannot be bound.
std::shared_ptr<platform::UDPSocket> BindLoopbackUDP();

// Whether a datagram from a socket bound to ip (a loopback address) carries
// ip as its source. Wine sends from 127.0.0.1 whatever other loopback
// address a socket has, so tests that tell peers apart by a second loopback
// address skip there.
bool isSentFromLoopbackAddress(const platform::IPAddr& ip);

}  // namespace orbelune::testing
