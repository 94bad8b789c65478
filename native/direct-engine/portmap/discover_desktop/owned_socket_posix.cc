#include <sys/socket.h>

#include <cerrno>

#include "portmap/discover_desktop/owned_socket.h"

namespace orbelune::portmap {

std::expected<OwnedSocket, int> OwnedSocket::Open(int family, int type, bool nonBlocking) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(errno);
  return OwnedSocket(fd);
}

}  // namespace orbelune::portmap
