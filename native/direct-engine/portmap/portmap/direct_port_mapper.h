// What a session holds of its port mapper: make the one mapping, and close.
#pragma once

#include <cstdint>

#include "platform/context.h"
#include "platform/error.h"
#include "portmap/gateway/mapping.h"

namespace orbelune::portmap {

class DirectPortMapper {
 public:
  virtual ~DirectPortMapper() = default;
  // Stops renewing and deletes the mapping; idempotent, any thread.
  virtual platform::Status Close() = 0;
  // Maps internalPort on a gateway, bounded by ctx.
  virtual platform::Result<Mapping> Map(const platform::Context& ctx, uint16_t internalPort) = 0;
};

}  // namespace orbelune::portmap
