#include "platform/resolver.h"

#include <netdb.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/mutex.h"

namespace orbelune::platform {

const Error& ErrInvalidHostPort() {
  static const Error& e = Error::Fixed("invalid host:port text");
  return e;
}

const Error& ErrNoSuchHost() {
  static const Error& e = Error::Fixed("no such host");
  return e;
}

namespace {

struct HostPort {
  std::string_view host;
  bool bracketed = false;
  uint16_t port = 0;
};

// Decimal port 1-65535. Leading zeros are allowed, as every resolver
// allows them; service names are not (AI_NUMERICSERV).
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view portText;
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // An IPv6 literal without brackets cannot be told from its port.
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  const auto port = parsePort(portText);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

// A name made only of digits and dots is no host name (RFC 1123 section
// 2.1): it is a malformed IPv4 literal ("1.2.3", "01.2.3.4") that the
// system resolver would read in the old inet_aton forms.
bool isNumericLooking(std::string_view host) {
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The helper thread's result. The caller may leave before it arrives; the
// thread then keeps the only reference and drops the answer.
struct PendingLookup {
  Signal done;
  Mutex mu;  // guards result
  Result<std::vector<IPAddr>> result GUARDED_BY(mu) = std::vector<IPAddr>{};
};

Result<std::vector<IPAddr>> lookupBounded(const Context& ctx, const std::string& host, const HostLookup& lookup) {
  if (auto err = ctx.Err()) return Fail(Error::Wrap("lookup " + host + ": %w", *err));
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, lookup] {
      Result<std::vector<IPAddr>> r = lookup(host);
      {
        MutexLock lock(pending->mu);
        pending->result = std::move(r);
      }
      pending->done.Raise();
    }).detach();
  } catch (const std::system_error&) {
    return Fail(Error::New("lookup " + host + ": cannot start a resolver thread"));
  }
  if (!pending->done.Wait(ctx)) {
    const auto err = ctx.Err();
    return Fail(Error::Wrap("lookup " + host + ": %w", err ? *err : ErrCanceled()));
  }
  MutexLock lock(pending->mu);
  return pending->result;
}

}  // namespace

Result<std::vector<IPAddr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Fail(Error::Wrap("lookup " + host + ": %w", ErrNoSuchHost()));
  if (rc != 0) return Fail(Error::New("lookup " + host + ": " + ::gai_strerror(rc)));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  std::vector<IPAddr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto a = UDPAddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(a->ip);
  }
  return out;
}

Result<std::vector<UDPAddr>> ResolveUDPAddrs(const Context& ctx, std::string_view hostport, const HostLookup& lookup) {
  const auto hp = splitHostPort(hostport);
  if (!hp) return Fail(ErrInvalidHostPort());
  std::vector<IPAddr> ips;
  if (auto literal = IPAddr::Parse(hp->host)) {
    // Brackets hold IPv6 and only IPv6.
    if (hp->bracketed != literal->Is6()) return Fail(ErrInvalidHostPort());
    ips.push_back(*literal);
  } else if (hp->bracketed || isNumericLooking(hp->host)) {
    return Fail(ErrInvalidHostPort());
  } else {
    auto found = lookupBounded(ctx, std::string(hp->host), lookup);
    if (!found) return Fail(found.error());
    ips = std::move(*found);
  }
  std::vector<UDPAddr> out;
  for (const IPAddr& ip : ips) {
    const UDPAddr a{ip, hp->port};
    if (ip.IsValid() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) return Fail(Error::Wrap("lookup " + std::string(hp->host) + ": %w", ErrNoSuchHost()));
  return out;
}

Result<UDPAddr> ResolveUDPAddr(const Context& ctx, std::string_view hostport, const HostLookup& lookup) {
  const auto all = ResolveUDPAddrs(ctx, hostport, lookup);
  if (!all) return Fail(all.error());
  const auto v4 = std::find_if(all->begin(), all->end(), [](const UDPAddr& a) { return a.ip.Is4(); });
  return v4 != all->end() ? *v4 : all->front();
}

}  // namespace orbelune::platform
