// IP addresses and UDP socket addresses.
//
// An IPAddr keeps its form: a 4-byte IPv4 address, or a 16-byte IPv6 address
// (IPv4-mapped ::ffff:a.b.c.d included). The classification predicates follow
// the usual rules for each form; an IPv4-mapped address is classified by its
// embedded IPv4 address (as socket APIs report it), unless a caller unmaps or
// checks Is4In6() first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_socket.h"

namespace orbelune::platform {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (zero) address; IsValid() is false
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(std::span<const uint8_t, 4> bytes);
  static IPAddr V6(std::span<const uint8_t, 16> bytes);
  static IPAddr V4Any() { return V4(0, 0, 0, 0); }
  static IPAddr V6Any();
  static IPAddr V4Loopback() { return V4(127, 0, 0, 1); }
  static IPAddr V6Loopback();

  // Strict parsing: dotted decimal with four parts 0-255 and no leading
  // zeros; the IPv6 text forms ("::" once, optional dotted IPv4 tail, hex in
  // either case, at most 4 hex digits a group); no zone, no brackets.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }      // the 4-byte form
  bool Is6() const { return family_ == 6; }      // the 16-byte form
  bool Is4In6() const;                           // ::ffff:a.b.c.d
  // The 4-byte form of an IPv4-mapped address; other addresses unchanged.
  IPAddr Unmap() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped); IPv6 unchanged.
  IPAddr As16() const;

  // Bytes in network order: 4 for Is4(), 16 for Is6().
  std::span<const uint8_t> Bytes() const;
  const std::array<uint8_t, 16>& Bytes16() const { return bytes_; }  // As16() bytes

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, longest zero run
  // compressed, IPv4-mapped written as ::ffff:a.b.c.d).
  std::string String() const;

  // Classes (IPv4-mapped addresses are classified by their IPv4 address).
  bool IsUnspecified() const;          // 0.0.0.0, ::
  bool IsLoopback() const;             // 127.0.0.0/8, ::1
  bool IsMulticast() const;            // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;     // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;   // 224.0.0.0/24, ff02::/16
  bool IsPrivate() const;              // 10/8, 172.16/12, 192.168/16, fc00::/7
  // Not unspecified, loopback, multicast, link-local or 255.255.255.255.
  bool IsGlobalUnicast() const;

  bool operator==(const IPAddr& other) const = default;
  auto operator<=>(const IPAddr& other) const = default;

 private:
  uint8_t family_ = 0;               // 0 invalid, 4, 6
  std::array<uint8_t, 16> bytes_{};  // always the 16-byte (mapped) form
};

struct UDPAddr {
  IPAddr ip;
  uint16_t port = 0;

  // host:port, with the host in brackets when it is IPv6.
  std::string String() const;

  // Strict "host:port" where host is an IP literal ("[v6]:port" for IPv6).
  static std::optional<UDPAddr> Parse(std::string_view text);

  // Conversion to and from the socket API. FromSockaddr keeps the family the
  // socket reports (AF_INET6 gives the 16-byte form, mapped or not).
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  static std::optional<UDPAddr> FromSockaddr(const sockaddr* sa, socklen_t len);

  bool operator==(const UDPAddr& other) const = default;
};

}  // namespace orbelune::platform
