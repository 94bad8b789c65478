// The process entry: the environment gate, then the conversation over the
// standard streams.
#pragma once

#include <functional>
#include <memory>

#include "cmd/orbelune-direct/session.h"
#include "portmap/portmap/gateway_knowledge.h"

namespace orbelune::cmd {

// Reads one environment variable: its value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The port mapper of every new session: a fresh manager of its own mapping
// (a 120 s lease, 3 s for each gateway operation) on the gateways that the
// process's shared knowledge has learnt.
std::shared_ptr<DirectPortMapper> newSessionPortMapper(std::shared_ptr<portmap::GatewayKnowledge> knowledge);

// The start is allowed only when "ORBELUNE_DIRECT_ONLY" is exactly "1", then
// "ORBELUNE_NO_RELAY" is exactly "1", then "ORBELUNE_CONTROL_TRANSPORT" is
// exactly "stdio": byte for byte, unset counting as empty. Each variable is
// read only after the one before it passed.
bool gatePasses(const EnvLookup& getenv);

// Everything the process does before it exits: the gate, then the hello and
// the control loop over file descriptors 0 and 1. When the gate refuses, the
// standard streams are not touched at all. Returns when the process should
// exit with status 0.
void Run(const EnvLookup& getenv);

}  // namespace orbelune::cmd
