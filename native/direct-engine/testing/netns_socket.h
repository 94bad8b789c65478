// UDP sockets that live in a network namespace the test made, used from the
// test's own threads: a socket stays in the namespace it was created in.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"
#include "testing/netns.h"

namespace orbelune::testing {

// Binds addr inside ns, on a short-lived thread that enters the namespace
// (the rest of the process stays where it is).
platform::Result<std::unique_ptr<platform::UDPSocket>> BindUDPInNetns(const Netns& ns, const platform::UDPAddr& addr,
                                                                      platform::BindFamily family);

}  // namespace orbelune::testing
