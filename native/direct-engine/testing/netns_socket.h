// UDP sockets that live in a network namespace the test made, used from the
// test's own threads: a socket stays in the namespace it was created in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"
#include "testing/netns.h"

namespace orbelune::testing {

// Runs body on a fresh thread that has joined ns, and waits for it. Threads
// that body starts are in ns too, and so are the sockets it makes, whichever
// thread uses them later. Errors when ns cannot be joined (body then does not
// run).
platform::Status RunInNetns(const Netns& ns, const std::function<void()>& body);

// Binds addr inside ns, on a short-lived thread that enters the namespace
// (the rest of the process stays where it is).
platform::Result<std::unique_ptr<platform::UDPSocket>> BindUDPInNetns(const Netns& ns, const platform::UDPAddr& addr,
                                                                      platform::BindFamily family);

// Whether nothing listens on the UDP port `to` inside ns, shown directly:
// sends one byte from a socket connected to `to` and waits up to `wait` for
// the ICMP port-unreachable answer, which the connected socket reports as
// ECONNREFUSED. True proves the port is closed. False proves nothing: the
// byte may have been read by a listener (which ignores it), or the answer
// may still be on its way on a slow machine.
platform::Result<bool> UDPPortRefuses(const Netns& ns, const platform::UDPAddr& to, std::chrono::milliseconds wait);

}  // namespace orbelune::testing
