// The engine's judgement of one received datagram, for tests, fuzz targets
// and benchmarks that feed datagrams without a socket read. Header only: its
// users link the engine themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"

namespace orbelune::testing {

class EngineProbes {
 public:
  static platform::Status Handle(engine::Engine& engine, std::span<const uint8_t> data,
                                 const platform::UDPAddr& source, int64_t nowMillis) {
    return engine.handleProbe(data, source, nowMillis, engine.conn_);
  }
  // How many accepted requests the replay table holds.
  static size_t ReplayRequests(engine::Engine& engine) {
    platform::MutexLock lock(engine.mu_);
    return engine.replayRequests_;
  }
};

}  // namespace orbelune::testing
