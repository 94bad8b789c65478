// The packet socket abstraction shared by the engine, the adapter and the
// relay wrappers: one datagram per read or write, a settable read deadline,
// the local address, and an idempotent close that wakes a blocked reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::platform {

// A read returned because its deadline passed ("i/o timeout").
const Error& ErrReadTimeout();
// The socket was closed, before or during the call ("use of closed network
// connection"). A second Close returns it too.
const Error& ErrConnClosed();

struct ReadResult {
  size_t n = 0;            // bytes stored in the buffer (at most its size)
  UDPAddr source;          // keeps the family the socket reports
  bool truncated = false;  // the datagram was larger than the buffer
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Blocks for one datagram until it arrives, the read deadline passes
  // (ErrReadTimeout) or the socket is closed (ErrConnClosed). An empty
  // datagram is a datagram (n == 0).
  virtual Result<ReadResult> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Status WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) = 0;
  // nullopt clears the deadline. A deadline at or before now makes a read
  // that is blocked in another thread return ErrReadTimeout at once.
  virtual Status SetReadDeadline(std::optional<MonoTime> deadline) = 0;
  virtual UDPAddr LocalAddr() const = 0;
  // Idempotent in effect; the second and later calls return ErrConnClosed.
  virtual Status Close() = 0;
};

}  // namespace orbelune::platform
