#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "portmap/discover_desktop/default_route.h"

namespace orbelune::portmap {

using platform::IPAddr;

platform::Result<IPAddr> DefaultGatewayIPv4() {
  FILE* f = std::fopen("/proc/net/route", "re");
  if (f == nullptr) return platform::Fail(ErrNoDefaultGateway());
  std::string text;
  std::array<char, 4096> buf;
  size_t n;
  // The table is small; a bound keeps a strange one from growing without end.
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0 && text.size() < (1u << 20)) text.append(buf.data(), n);
  std::fclose(f);
  auto gw = parseDefaultGatewayIPv4(text);
  if (!gw) return platform::Fail(ErrNoDefaultGateway());
  return *gw;
}

platform::Result<IPAddr> LocalAddressToward(const IPAddr& dest) {
  const auto fail = [&dest](const char* step) {
    return platform::Fail("portmap: local address toward " + dest.String() + ": " + step + ": " + std::strerror(errno));
  };
  platform::UDPAddr target{dest, 9};
  sockaddr_storage ss{};
  const socklen_t len = target.ToSockaddr(ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  // Connecting a UDP socket only chooses the route and the source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    auto err = fail("connect");
    ::close(fd);
    return err;
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    auto err = fail("getsockname");
    ::close(fd);
    return err;
  }
  ::close(fd);
  auto addr = platform::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), localLen);
  if (!addr) return platform::Fail("portmap: local address toward " + dest.String() + ": unreadable address");
  return addr->ip.Unmap();
}

}  // namespace orbelune::portmap
