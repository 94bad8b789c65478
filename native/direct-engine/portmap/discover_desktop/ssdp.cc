#include "portmap/discover_desktop/ssdp.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/clock.h"
#include "platform/os_socket.h"
#include "portmap/discover_desktop/fd_wait.h"
#include "portmap/discover_desktop/header_text.h"
#include "portmap/discover_desktop/owned_socket.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::MonoClock;
using platform::Result;

namespace {

const IPAddr kSsdpGroup = IPAddr::V4(239, 255, 255, 250);
constexpr uint16_t kSsdpPort = 1900;

// Whether a and b share their first prefixLen bits.
bool samePrefix(const IPAddr& a, const IPAddr& b, int prefixLen) {
  const auto x = a.Bytes();
  const auto y = b.Bytes();
  if (x.size() != y.size() || prefixLen < 0 || static_cast<size_t>(prefixLen) > x.size() * 8) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const int bits = std::min(8, std::max(0, prefixLen - static_cast<int>(i) * 8));
    const auto mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

// Whether the host bits of ip under prefixLen are all zeros or all ones
// (the network's own address or its broadcast address).
bool isNetworkOrBroadcast(const IPAddr& ip, int prefixLen) {
  const auto b = ip.Bytes();
  if (prefixLen >= static_cast<int>(b.size()) * 8 - 1) return false;  // /31 and /32 have no such addresses
  bool allZero = true;
  bool allOne = true;
  for (size_t i = 0; i < b.size(); ++i) {
    const int netBits = std::min(8, std::max(0, prefixLen - static_cast<int>(i) * 8));
    const auto hostMask = static_cast<uint8_t>(netBits == 0 ? 0xff : (0xff >> netBits));
    if ((b[i] & hostMask) != 0) allZero = false;
    if ((b[i] & hostMask) != hostMask) allOne = false;
  }
  return allZero || allOne;
}

platform::Error ssdpError(const char* step, int err) {
  return platform::SocketError(std::string("upnp: ssdp ") + step, err);
}

std::string searchRequest(std::string_view target) {
  // MX 1: devices answer within a second (section 1.3.2).
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

}  // namespace

std::optional<SsdpAnswer> parseSsdpAnswer(std::string_view datagram) {
  const size_t headEnd = datagram.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  std::string_view head = datagram.substr(0, headEnd + 2);
  const size_t statusEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, statusEnd);
  if (!status.starts_with("HTTP/1.1 200") || (status.size() > 12 && status[12] != ' ')) return std::nullopt;
  head.remove_prefix(statusEnd + 2);

  std::optional<std::string_view> location;
  std::optional<std::string_view> st;
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    std::optional<std::string_view>* field = nullptr;
    if (equalFold(name, "location")) field = &location;
    if (equalFold(name, "st")) field = &st;
    if (field == nullptr) continue;
    if (field->has_value() || value.empty()) return std::nullopt;  // twice, or empty
    *field = value;
  }
  if (!location || !st) return std::nullopt;
  return SsdpAnswer{std::string(*location), std::string(*st)};
}

std::optional<std::string> descriptionURL(const HttpURL& url) {
  if (!url.host.Is4() || url.port == 0 || url.path.empty() || url.path[0] != '/') return std::nullopt;
  for (const char c : url.path) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (!unreserved) return std::nullopt;
  }
  return "http://" + url.host.String() + ":" + std::to_string(url.port) + url.path;
}

std::optional<HttpURL> parseHttpURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equalFold(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  HttpURL out;
  if (slash != std::string_view::npos) out.path = std::string(url.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user information

  std::string_view hostText;
  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostText = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
    // A zone ("%eth0" or "%25eth0") names the interface, not the host.
    hostText = hostText.substr(0, hostText.find('%'));
  } else {
    const size_t colon = authority.find(':');
    hostText = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  auto host = IPAddr::Parse(hostText);
  if (!host) return std::nullopt;
  out.host = *host;
  if (hasPort) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
        port > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

bool validGatewayResponder(const IPAddr& responder, const std::vector<platform::Interface>& interfaces) {
  const IPAddr ip = responder.Unmap();
  // Only unicast addresses of the IPv4 search's own family.
  if (!ip.Is4() || !(ip.IsGlobalUnicast() || ip.IsLinkLocalUnicast())) return false;
  bool attached = false;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback || !iface.addrs) continue;
    for (const auto& a : *iface.addrs) {
      const IPAddr own = a.ip.Unmap();
      if (own == ip) return false;  // this host answering its own search
      if (!own.Is4() || a.prefixLen < 1) continue;
      if (samePrefix(own, ip, a.prefixLen) && !isNetworkOrBroadcast(ip, a.prefixLen)) attached = true;
    }
  }
  return attached;
}

platform::Status searchSsdp(const Context& ctx, const std::vector<std::string_view>& targets,
                            std::chrono::milliseconds window, const std::function<bool(const SsdpResponse&)>& take) {
  auto sock = OwnedSocket::Open(AF_INET, SOCK_DGRAM, true);
  if (!sock) return platform::Fail(ssdpError("socket", sock.error()));
  const platform::OsSocket fd = sock->get();
  sockaddr_storage group{};
  const socklen_t groupLen = platform::UDPAddr{kSsdpGroup, kSsdpPort}.ToSockaddr(group);
  bool sent = false;
  int sendErr = 0;
  for (const auto target : targets) {
    const std::string request = searchRequest(target);
    if (::sendto(fd, request.data(), static_cast<int>(request.size()), 0, reinterpret_cast<const sockaddr*>(&group),
                 groupLen) >= 0) {
      sent = true;
    } else {
      sendErr = platform::LastSocketError();
    }
  }
  if (!sent) return platform::Fail(ssdpError("send", sendErr));
  const auto until = MonoClock::now() + window;
  std::array<char, 2048> buf{};
  for (size_t handed = 0; handed < kMaxSsdpResponses;) {
    auto w = waitReadable(fd, ctx, until);
    if (!w || *w == FdWait::kTimedOut) break;  // the window or the context is over
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    const auto n =
        ::recvfrom(fd, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    const auto source = platform::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen);
    auto answer = parseSsdpAnswer(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!source || !answer) continue;
    ++handed;
    if (take(SsdpResponse{source->ip, std::move(*answer)})) break;
  }
  return platform::Ok();
}

}  // namespace orbelune::portmap
