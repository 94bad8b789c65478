#include "portmap/discover_desktop/http_exchange.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <optional>

#include "platform/clock.h"
#include "platform/os_socket.h"
#include "portmap/discover_desktop/fd_wait.h"
#include "portmap/discover_desktop/header_text.h"
#include "portmap/discover_desktop/owned_socket.h"

namespace orbelune::portmap {

using platform::Context;
using platform::MonoClock;
using platform::Result;

const platform::Error& ErrHttpReplyTooLarge() {
  static const platform::Error& e = platform::Error::Fixed("upnp: http reply larger than 65536 bytes");
  return e;
}

const platform::Error& ErrHttpMalformed() {
  static const platform::Error& e = platform::Error::Fixed("upnp: malformed http reply");
  return e;
}

namespace {

constexpr std::string_view kCRLF = "\r\n";

// A whole non-empty run of digits (or hex digits) as a size; nullopt on
// anything else or on overflow.
std::optional<size_t> parseSize(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The chunked body that starts at data (RFC 9112 section 7.1).
HttpParse decodeChunked(std::string_view data, std::string& body) {
  body.clear();
  for (;;) {
    const size_t lineEnd = data.find(kCRLF);
    if (lineEnd == std::string_view::npos) return HttpParse::kIncomplete;
    std::string_view sizeText = data.substr(0, lineEnd);
    sizeText = trimBlanks(sizeText.substr(0, sizeText.find(';')));  // chunk extensions are ignored
    const auto size = parseSize(sizeText, 16);
    if (!size || *size > kMaxHttpReply) return HttpParse::kMalformed;
    data.remove_prefix(lineEnd + kCRLF.size());
    if (*size == 0) {
      // Trailer fields up to the empty line.
      for (;;) {
        const size_t end = data.find(kCRLF);
        if (end == std::string_view::npos) return HttpParse::kIncomplete;
        if (end == 0) return HttpParse::kComplete;
        data.remove_prefix(end + kCRLF.size());
      }
    }
    if (data.size() < *size + kCRLF.size()) return HttpParse::kIncomplete;
    if (data.substr(*size, kCRLF.size()) != kCRLF) return HttpParse::kMalformed;
    body.append(data.substr(0, *size));
    data.remove_prefix(*size + kCRLF.size());
  }
}

platform::Error socketError(const char* step, int err) {
  return platform::SocketError(std::string("upnp: http ") + step, err);
}

#ifdef _WIN32
constexpr int kSendFlags = 0;  // a closed peer fails the send; there is no SIGPIPE
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Whether a non-blocking connect goes on in the background (Winsock says so
// with WSAEWOULDBLOCK).
bool isConnectGoingOn(int err) {
#ifdef _WIN32
  if (err == WSAEWOULDBLOCK) return true;
#endif
  return platform::isInProgress(err);
}

// The time a wait may last: the context's deadline, or an hour for a
// context without one (its owner cancels it).
platform::MonoTime waitLimit(const Context& ctx) {
  return ctx.Deadline().value_or(MonoClock::now() + std::chrono::hours(1));
}

}  // namespace

HttpParse parseHttpReply(std::string_view bytes, bool eof, HttpReply& out) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return eof ? HttpParse::kMalformed : HttpParse::kIncomplete;
  std::string_view head = bytes.substr(0, headEnd + kCRLF.size());
  const std::string_view rest = bytes.substr(headEnd + 4);

  // Status line: HTTP/1.0 or HTTP/1.1, a blank, three digits, a blank or
  // the end of the line.
  const size_t statusEnd = head.find(kCRLF);
  const std::string_view statusLine = head.substr(0, statusEnd);
  head.remove_prefix(statusEnd + kCRLF.size());
  if (statusLine.size() < 12 || !(statusLine.starts_with("HTTP/1.0 ") || statusLine.starts_with("HTTP/1.1 ")) ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return HttpParse::kMalformed;
  }
  const auto status = parseSize(statusLine.substr(9, 3), 10);
  if (!status || *status < 100 || *status > 599) return HttpParse::kMalformed;

  std::optional<size_t> contentLength;
  bool chunked = false;
  bool otherCoding = false;
  while (!head.empty()) {
    const size_t end = head.find(kCRLF);
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + kCRLF.size());
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HttpParse::kMalformed;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalFold(name, "content-length")) {
      const auto n = parseSize(value, 10);
      if (!n || (contentLength && *contentLength != *n)) return HttpParse::kMalformed;
      contentLength = n;
    } else if (equalFold(name, "transfer-encoding")) {
      if (equalFold(value, "chunked")) {
        chunked = true;
      } else {
        otherCoding = true;
      }
    }
  }
  // RFC 9112 section 6.3: both together are a smuggling attempt; a coding
  // other than chunked cannot be read.
  if (otherCoding || (chunked && contentLength)) return HttpParse::kMalformed;

  out.status = static_cast<int>(*status);
  if (chunked) {
    const HttpParse p = decodeChunked(rest, out.body);
    if (p == HttpParse::kIncomplete && eof) return HttpParse::kMalformed;
    return p;
  }
  if (contentLength) {
    if (rest.size() < *contentLength) return eof ? HttpParse::kMalformed : HttpParse::kIncomplete;
    out.body.assign(rest.substr(0, *contentLength));
    return HttpParse::kComplete;
  }
  if (!eof) return HttpParse::kIncomplete;
  out.body.assign(rest);
  return HttpParse::kComplete;
}

Result<HttpReply> httpExchange(const Context& ctx, const platform::IPAddr& host, uint16_t port,
                               std::string_view request) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  sockaddr_storage sa{};
  const socklen_t saLen = platform::UDPAddr{host, port}.ToSockaddr(sa);
  if (saLen == 0) return platform::Fail("upnp: http connect: invalid address " + host.String());
  auto sock = OwnedSocket::Open(sa.ss_family, SOCK_STREAM, true);
  if (!sock) return platform::Fail(socketError("socket", sock.error()));
  const platform::OsSocket fd = sock->get();

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), saLen) != 0) {
    const int err = platform::LastSocketError();
    if (!isConnectGoingOn(err)) return platform::Fail(socketError("connect", err));
    auto w = waitWritable(fd, ctx, waitLimit(ctx));
    if (!w) return platform::Fail(w.error());
    if (*w == FdWait::kTimedOut) return platform::Fail(platform::ErrDeadlineExceeded());
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) {
      return platform::Fail(socketError("connect", platform::LastSocketError()));
    }
    if (soErr != 0) return platform::Fail(socketError("connect", soErr));
  }

  while (!request.empty()) {
    const auto n = ::send(fd, request.data(), static_cast<int>(std::min<size_t>(request.size(), INT_MAX)), kSendFlags);
    if (n > 0) {
      request.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = n < 0 ? platform::LastSocketError() : 0;
    if (n < 0 && platform::isInterrupted(err)) continue;
    if (n < 0 && !platform::isWouldBlock(err)) return platform::Fail(socketError("send", err));
    auto w = waitWritable(fd, ctx, waitLimit(ctx));
    if (!w) return platform::Fail(w.error());
    if (*w == FdWait::kTimedOut) return platform::Fail(platform::ErrDeadlineExceeded());
  }

  // One byte more than the bound tells a reply that is too large.
  std::string received;
  std::array<char, 4096> chunk{};
  HttpReply reply;
  for (;;) {
    const auto n = ::recv(fd, chunk.data(), static_cast<int>(chunk.size()), 0);
    const int err = n < 0 ? platform::LastSocketError() : 0;
    if (n < 0 && platform::isInterrupted(err)) continue;
    if (n < 0 && !platform::isWouldBlock(err)) return platform::Fail(socketError("receive", err));
    if (n < 0) {
      auto w = waitReadable(fd, ctx, waitLimit(ctx));
      if (!w) return platform::Fail(w.error());
      if (*w == FdWait::kTimedOut) return platform::Fail(platform::ErrDeadlineExceeded());
      continue;
    }
    const bool eof = n == 0;
    received.append(chunk.data(), static_cast<size_t>(n));
    if (received.size() > kMaxHttpReply) return platform::Fail(ErrHttpReplyTooLarge());
    switch (parseHttpReply(received, eof, reply)) {
      case HttpParse::kComplete:
        return reply;
      case HttpParse::kMalformed:
        return platform::Fail(ErrHttpMalformed());
      case HttpParse::kIncomplete:
        break;
    }
  }
}

}  // namespace orbelune::portmap
