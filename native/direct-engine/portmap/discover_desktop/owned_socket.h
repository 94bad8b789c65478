// A socket the gateway clients open themselves, beside the platform's UDP
// socket: SSDP's multicast search, the UPnP client's TCP connection, the test
// whether a UDP port is held. Opened alike on every system (never inherited
// by a child process, non-blocking when asked, and on Windows a UDP socket
// that does not report an earlier datagram's ICMP error on a later receive)
// and closed on every way out.
#pragma once

#include <expected>
#include <utility>

#include "platform/os_socket.h"

namespace orbelune::portmap {

class OwnedSocket {
 public:
  // A socket of family (AF_INET, AF_INET6) and type (SOCK_DGRAM,
  // SOCK_STREAM), or the system's error number, for platform::SocketError.
  static std::expected<OwnedSocket, int> Open(int family, int type, bool nonBlocking) {
    const auto s = platform::OpenSocket(family, type, nonBlocking);
    if (!s) return std::unexpected(s.error());
    return OwnedSocket(*s);
  }

  OwnedSocket(OwnedSocket&& other) noexcept : s_(std::exchange(other.s_, platform::kInvalidSocket)) {}
  OwnedSocket& operator=(OwnedSocket&&) = delete;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (s_ != platform::kInvalidSocket) platform::CloseSocket(s_);
  }

  platform::OsSocket get() const { return s_; }

 private:
  explicit OwnedSocket(platform::OsSocket s) : s_(s) {}
  platform::OsSocket s_;
};

}  // namespace orbelune::portmap
