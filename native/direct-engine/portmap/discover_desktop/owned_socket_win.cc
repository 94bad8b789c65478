#include <winsock2.h>
#include <mswsock.h>

#include "portmap/discover_desktop/owned_socket.h"

namespace orbelune::portmap {

std::expected<OwnedSocket, int> OwnedSocket::Open(int family, int type, bool nonBlocking) {
  if (auto st = platform::StartSockets(); !st) return std::unexpected(WSANOTINITIALISED);
  // socket() would make the handle inheritable; the flags are otherwise its own.
  const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
  OwnedSocket out(s);
  if (type == SOCK_DGRAM) {
    // An ICMP port-unreachable for an earlier datagram would otherwise fail
    // the next receive with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr, nullptr) != 0) {
      return std::unexpected(::WSAGetLastError());
    }
  }
  if (nonBlocking && !platform::SetNonBlocking(s)) return std::unexpected(::WSAGetLastError());
  return out;
}

}  // namespace orbelune::portmap
