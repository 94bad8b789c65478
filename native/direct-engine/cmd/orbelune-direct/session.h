// A peer session as the controller registers it, and the port-mapper seam a
// session holds.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace orbelune::cmd {

// The port mapper a session holds; it releases its gateway mapping on Close.
class directPortMapper {
 public:
  virtual ~directPortMapper() = default;
  virtual platform::Status Close() = 0;
};

// Makes one fresh port mapper per session; sessions run without one when the
// controller has no factory.
using portMapperFactory = std::function<std::unique_ptr<directPortMapper>()>;

// One registered session, keyed by its peer identifier. Shared between the
// controller's map and the session's own task, so it is held by shared_ptr.
class peerSession {
 public:
  peerSession(std::string peerID, std::string localID, uint64_t generation, int64_t expiresAt,
              std::unique_ptr<directPortMapper> portMapper);
  peerSession(const peerSession&) = delete;
  peerSession& operator=(const peerSession&) = delete;

  const std::string& peerID() const { return peerID_; }
  const std::string& localID() const { return localID_; }
  uint64_t generation() const { return generation_; }
  int64_t expiresAt() const { return expiresAt_; }

  // Releases what the session holds. Safe from any thread; only the first
  // call does anything, later calls return at once.
  void close();

 private:
  const std::string peerID_;    // the start's "to"
  const std::string localID_;   // the start's "from"
  const uint64_t generation_;   // never changes
  const int64_t expiresAt_;     // Unix milliseconds; the session's deadline
  std::unique_ptr<directPortMapper> portMapper_;  // released by close
  std::atomic<bool> closeOnce_{false};  // set by the first close
};

}  // namespace orbelune::cmd
