// The UDP packet socket of the operating system.
#pragma once

#include <memory>
#include <span>

#include "platform/packet_conn.h"

namespace orbelune::platform {

enum class BindFamily {
  kIPv4,       // AF_INET: the address must be IPv4
  kIPv6Only,   // AF_INET6 with IPV6_V6ONLY
  kDualStack,  // AF_INET6 without IPV6_V6ONLY: IPv4 peers appear as ::ffff:a.b.c.d
};

class UDPSocket;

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

// Binds a UDP socket on addr (port 0 lets the system choose). The family
// follows the address unless `family` says otherwise.
Result<std::unique_ptr<UDPSocket>> BindUDP(const UDPAddr& addr, BindFamily family);

class UDPSocket final : public PacketConn {
 public:
  ~UDPSocket() override;
  Result<ReadResult> ReadFrom(std::span<uint8_t> buf) override;
  Status WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) override;
  Status SetReadDeadline(std::optional<MonoTime> deadline) override;
  UDPAddr LocalAddr() const override;
  Status Close() override;

  int Family() const;  // AF_INET or AF_INET6

  // Batches for hot paths, with the deadline and close rules of ReadFrom and
  // WriteTo. ReadBatch waits for the first datagram, then takes whatever else
  // is already queued, up to msgs.size() (at most kMaxBatch); it returns the
  // number of messages filled. WriteBatch sends in order (at most kMaxBatch)
  // and returns how many were sent; it fails only when the first one could
  // not be sent.
  static constexpr size_t kMaxBatch = 64;
  Result<size_t> ReadBatch(std::span<ReadMessage> msgs);
  Result<size_t> WriteBatch(std::span<const WriteMessage> msgs);

  struct Impl;
  explicit UDPSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbelune::platform
