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

// A datagram that ReadFromAny read, with the position of its socket.
struct AnyReadResult {
  size_t index = 0;
  ReadResult read;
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

  // One recvmmsg or sendmmsg per batch (see PacketConn); on Windows, which
  // has neither, a loop of single calls with the same results. Messages
  // keep their buffers. A write whose first datagram meets an error left pending
  // by an earlier datagram's ICMP reply is tried once more, as WriteTo does.
  Result<size_t> ReadBatch(std::span<ReadMessage> msgs) override;
  Result<size_t> WriteBatch(std::span<const WriteMessage> msgs) override;

  // One datagram from whichever of `sockets` has one first, so that one
  // task serves many sockets. Waits without bound, but like ReadFrom it
  // fails with ErrConnClosed once any of them is closed and with
  // ErrReadTimeout once any of their read deadlines has passed (setting one
  // to now wakes the wait): the caller then looks at its own state and
  // calls again with the sockets it still reads. An empty list fails with
  // ErrConnClosed.
  static Result<AnyReadResult> ReadFromAny(std::span<UDPSocket* const> sockets, std::span<uint8_t> buf);

  struct Impl;
  explicit UDPSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbelune::platform
