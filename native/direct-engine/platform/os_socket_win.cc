// The socket seam on Winsock.
#include <mswsock.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/os_socket.h"
#include "platform/sys_error.h"

namespace orbelune::platform {

Status StartSockets() {
  // A function-local static runs the start-up exactly once even when
  // threads race here. Winsock is never cleaned up: the process's end does
  // that, and a socket may be in use until then.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Fail(WinError("WSAStartup", static_cast<unsigned long>(rc)));
  return Ok();
}

int LastSocketError() { return ::WSAGetLastError(); }

Error SocketError(std::string_view op, int err) { return WinError(op, static_cast<unsigned long>(err)); }

bool isWouldBlock(int err) { return err == WSAEWOULDBLOCK; }

bool isInterrupted(int err) { return err == WSAEINTR; }

// A non-blocking connect that has not finished yet fails with
// WSAEWOULDBLOCK on Winsock, where POSIX says EINPROGRESS.
bool isInProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

bool isAsyncICMPError(int err) {
  switch (err) {
    case WSAECONNRESET:  // port unreachable (when SIO_UDP_CONNRESET is on)
    case WSAENETRESET:   // time to live exceeded (SIO_UDP_NETRESET)
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
      return true;
    default:
      return false;
  }
}

std::expected<OsSocket, int> OpenSocket(int family, int type, bool nonBlocking) {
  if (auto st = StartSockets(); !st) return std::unexpected(WSANOTINITIALISED);
  // socket() would make the handle inheritable.
  const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(LastSocketError());
  // Off, Winsock fails the next receive with WSAECONNRESET when an ICMP
  // port-unreachable answers an earlier datagram; one unreachable peer must
  // not disturb the socket's other traffic.
  BOOL report = FALSE;
  DWORD returned = 0;
  u_long on = 1;
  if ((type == SOCK_DGRAM &&
       ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr, nullptr) != 0) ||
      (nonBlocking && ::ioctlsocket(s, FIONBIO, &on) != 0)) {
    const int err = LastSocketError();
    ::closesocket(s);
    return std::unexpected(err);
  }
  return s;
}

void CloseSocket(OsSocket s) { ::closesocket(s); }

Status SetNonBlocking(OsSocket s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return Fail(SocketError("ioctlsocket FIONBIO", LastSocketError()));
  return Ok();
}

int PollSockets(std::span<OsPollFd> fds, std::optional<std::chrono::nanoseconds> timeout) {
  INT ms = -1;
  if (timeout) {
    // Whole milliseconds, rounded up: a wait never ends before its time.
    const int64_t ns = std::max<int64_t>(timeout->count(), 0);
    ms = static_cast<INT>(std::min<int64_t>(ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0), INT_MAX));
  }
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  return r == SOCKET_ERROR ? -1 : r;
}

Result<Waker> Waker::Open() {
  auto s = OpenSocket(AF_INET, SOCK_DGRAM, true);
  if (!s) return Fail(SocketError("waker socket", s.error()));
  Waker waker(*s);  // closes the socket on the failures below
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(addr);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  // Bound to a port of its own on loopback and connected to itself: it
  // then takes datagrams from itself alone.
  if (::bind(*s, sa, len) != 0) return Fail(SocketError("waker bind", LastSocketError()));
  if (::getsockname(*s, sa, &len) != 0) return Fail(SocketError("waker getsockname", LastSocketError()));
  if (::connect(*s, sa, len) != 0) return Fail(SocketError("waker connect", LastSocketError()));
  return waker;
}

void Waker::Fire() const {
  // A full buffer (WSAEWOULDBLOCK) holds earlier firings: the poll ends anyway.
  const char one = 1;
  while (::send(handle_, &one, 1, 0) == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) {
  }
}

void Waker::Drain() const {
  char buf[16];
  for (;;) {
    if (::recv(handle_, buf, sizeof(buf), 0) >= 0) continue;
    if (::WSAGetLastError() != WSAEINTR) return;  // WSAEWOULDBLOCK: empty
  }
}

}  // namespace orbelune::platform
