// Sockets on the loopback interface for tests and benchmarks.
#pragma once

#include <memory>

#include "platform/udp_socket.h"

namespace orbelune::testing {

// An IPv4 UDP socket on 127.0.0.1 with a system-chosen port, or null when it
// cannot be bound.
std::shared_ptr<platform::UDPSocket> BindLoopbackUDP();

}  // namespace orbelune::testing
