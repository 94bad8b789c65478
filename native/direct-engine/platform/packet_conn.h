// The packet socket abstraction shared by the engine, the adapter and the
// relay wrappers: one datagram per read or write (or a batch of them on hot
// paths), a settable read deadline, the local address, and an idempotent
// close that wakes a blocked reader.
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

// One datagram of a batch read: the caller's buffer and what arrived in it.
struct ReadMessage {
  std::span<uint8_t> buf;
  ReadResult result;
};

// One datagram of a batch write.
struct WriteMessage {
  std::span<const uint8_t> data;
  UDPAddr dest;
};

class PacketConn {
 public:
  // The most messages one batch call handles.
  static constexpr size_t kMaxBatch = 64;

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

  // Batches, with the deadline and close rules of ReadFrom and WriteTo. A
  // socket that can do better than one call per datagram overrides them;
  // the defaults below keep every other packet socket usable in batches.
  //
  // ReadBatch waits for the first datagram, then takes whatever else is
  // already queued, up to msgs.size() (at most kMaxBatch), and returns the
  // number of messages filled. A socket that drops datagrams (a filtering
  // wrapper) may hand the buffers back in another order: each of the first
  // n messages then names one of the buffers passed in, the one that holds
  // its datagram, and the other messages name the rest. The default reads
  // one datagram with ReadFrom.
  virtual Result<size_t> ReadBatch(std::span<ReadMessage> msgs);
  // WriteBatch sends in order (at most kMaxBatch) and returns how many were
  // sent: it stops before the first message that cannot be sent, and fails
  // only when that is the first one. The default loops over WriteTo.
  virtual Result<size_t> WriteBatch(std::span<const WriteMessage> msgs);
};

}  // namespace orbelune::platform
