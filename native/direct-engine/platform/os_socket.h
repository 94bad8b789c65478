// The operating system's sockets where POSIX and Winsock differ: the handle
// type, the last error, closing, non-blocking mode, polling, a waker that
// another thread fires to end a poll, and Winsock's one-time start-up. Every
// other file uses these rather than the system calls they stand for.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace orbelune::platform {

#ifdef _WIN32
using OsSocket = SOCKET;
inline constexpr OsSocket kInvalidSocket = INVALID_SOCKET;
using OsPollFd = WSAPOLLFD;
#else
using OsSocket = int;
inline constexpr OsSocket kInvalidSocket = -1;
using OsPollFd = pollfd;
#endif

// Readies the process's sockets once (Winsock's start-up; nothing on POSIX).
// Every socket opened through the platform library calls it first.
Status StartSockets();

// The error of this thread's last failed socket call (errno, or
// WSAGetLastError()), as a number the predicates below and SocketError read.
int LastSocketError();
// "<op>: <the system's description of err>" for a socket error.
Error SocketError(std::string_view op, int err);

bool isWouldBlock(int err);    // nothing to read, or no room to send, now
bool isInterrupted(int err);   // EINTR: the call is made again
bool isInProgress(int err);    // a non-blocking connect that goes on
// An error an earlier datagram's ICMP reply (port or host unreachable) left
// pending on a UDP socket: it says nothing about this call.
bool isAsyncICMPError(int err);

// A new socket of the family (AF_INET, AF_INET6) and type (SOCK_DGRAM,
// SOCK_STREAM), kept from child processes and non-blocking when asked, or
// the system's error number (for SocketError). On Windows an ICMP reply to
// an earlier datagram does not fail a later call on a UDP socket
// (SIO_UDP_CONNRESET off).
std::expected<OsSocket, int> OpenSocket(int family, int type, bool nonBlocking);
void CloseSocket(OsSocket s);
Status SetNonBlocking(OsSocket s);

// Waits for the entries' events at most `timeout` (none: without bound).
// Returns how many entries have events, 0 on a time-out, or -1 with
// LastSocketError() set. A wait never ends early by rounding.
int PollSockets(std::span<OsPollFd> fds, std::optional<std::chrono::nanoseconds> timeout);

// Something a poll waits on beside a socket, which any thread fires to end
// that poll: an eventfd, or on Windows a loopback UDP socket that sends to
// itself. Fire and Drain are safe from any thread at once.
class Waker {
 public:
  static Result<Waker> Open();
  Waker(Waker&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidSocket)) {}
  Waker& operator=(Waker&& other) noexcept {
    if (this != &other) {
      if (handle_ != kInvalidSocket) CloseSocket(handle_);
      handle_ = std::exchange(other.handle_, kInvalidSocket);
    }
    return *this;
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    if (handle_ != kInvalidSocket) CloseSocket(handle_);
  }

  OsSocket PollHandle() const { return handle_; }
  void Fire() const;
  // Takes back every firing so far; a poll then waits again.
  void Drain() const;

 private:
  explicit Waker(OsSocket handle) : handle_(handle) {}
  OsSocket handle_ = kInvalidSocket;
};

}  // namespace orbelune::platform
