// One request to a gateway's port 5351 and the answer to it, shared by PCP
// and NAT-PMP: a fresh socket, resends on the protocol's schedule, the
// caller's context bounding every wait, and only the gateway's own datagrams
// looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

enum class ExchangeVerdict { kIgnore, kAccept };

// Called before each send with the number of sends so far: the wait after
// this send before the next one, or an error that ends the exchange (the
// tries are used up, the random source failed).
using ResendSchedule = std::function<platform::Result<std::chrono::nanoseconds>(int sent)>;

// Reads one datagram from the gateway: kAccept ends the exchange, kIgnore
// (stale or foreign) lets the wait go on, an error ends the exchange with it.
using ExchangeJudge = std::function<platform::Result<ExchangeVerdict>(std::span<const uint8_t> datagram)>;

// Sends request from a fresh IPv4 socket on localIP (the unspecified address
// lets the system pick) to serverIP's port 5351, sends it again on
// `schedule`, and returns once `judge` accepts a datagram. Only datagrams
// from the server's address and port 5351 reach the judge; one longer than
// any PCP or NAT-PMP message is dropped. Errors: ctx's own error when it ends
// first (its cancellation wakes the wait at once); the schedule's and the
// judge's errors; socket errors.
platform::Status gatewayExchange(const platform::Context& ctx, const platform::IPAddr& serverIP,
                                 const platform::IPAddr& localIP, std::span<const uint8_t> request,
                                 const ResendSchedule& schedule, const ExchangeJudge& judge);

}  // namespace orbelune::portmap
