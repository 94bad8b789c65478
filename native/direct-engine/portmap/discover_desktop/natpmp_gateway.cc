#include "portmap/discover_desktop/natpmp_gateway.h"

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/fd_wait.h"
#include "portmap/discover_desktop/lease_seconds.h"
#include "portmap/discover_desktop/port_table.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::MonoClock;
using platform::Result;
using platform::Status;

namespace {

// GetExternalAddress takes no context; this bounds it from inside so that
// its helper task always ends.
constexpr auto kContextFreeLimit = std::chrono::seconds(3);

platform::Error natpmpError(const char* step, int code) {
  const char* text = strnatpmperr(code);
  return platform::Error::New(std::string("nat-pmp: ") + step + ": " + (text != nullptr ? text : "error") + " (" +
                              std::to_string(code) + ")");
}

in_addr_t toInAddr(const IPAddr& ip) {
  in_addr_t a = 0;
  const IPAddr v4 = ip.Unmap();
  const auto b = v4.Bytes();
  if (b.size() == 4) std::memcpy(&a, b.data(), 4);
  return a;
}

IPAddr fromInAddr(in_addr_t a) {
  std::array<uint8_t, 4> b{};
  std::memcpy(b.data(), &a, 4);
  return IPAddr::V4(b);
}

struct exchangeResult {
  natpmpresp_t response{};
  IPAddr gateway;
};

// One request on a fresh libnatpmp handle (its own socket, connected to the
// gateway, so nothing but the gateway's answers reach it). libnatpmp resends
// on its schedule (250 ms, doubling); ctx bounds the whole exchange. A
// response of another kind, or for another port, is stale: the request is
// sent again and the wait goes on.
Result<exchangeResult> natpmpExchange(const Context& ctx, const IPAddr* forcedGateway,
                                      const std::function<int(natpmp_t*)>& send, uint16_t wantType,
                                      int wantInternalPort) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  natpmp_t n{};
  const auto finish = [&n](Result<exchangeResult> r) {
    closenatpmp(&n);
    return r;
  };
  // A failed init may already hold its socket (it opens it before it looks
  // for the default gateway and connects), so it is closed on that path too.
  const int init = forcedGateway != nullptr ? initnatpmp(&n, 1, toInAddr(*forcedGateway)) : initnatpmp(&n, 0, 0);
  if (init < 0) return finish(platform::Fail(natpmpError("init", init)));
  if (const int r = send(&n); r < 0) return finish(platform::Fail(natpmpError("send", r)));
  for (;;) {
    timeval tv{};
    if (const int r = getnatpmprequesttimeout(&n, &tv); r < 0) return finish(platform::Fail(natpmpError("timeout", r)));
    const auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    auto ready = waitReadable(n.s, ctx, MonoClock::now() + wait);
    if (!ready) return finish(platform::Fail(ready.error()));
    natpmpresp_t resp{};
    const int r = readnatpmpresponseorretry(&n, &resp);
    if (r == NATPMP_TRYAGAIN) continue;  // nothing yet, or resent
    if (r < 0) return finish(platform::Fail(natpmpError("read", r)));
    const bool isMapping = wantType != NATPMP_RESPTYPE_PUBLICADDRESS;
    if (resp.type != wantType || (isMapping && resp.pnu.newportmapping.privateport != wantInternalPort)) {
      if (const int s = send(&n); s < 0) return finish(platform::Fail(natpmpError("send", s)));
      continue;
    }
    return finish(exchangeResult{resp, fromInAddr(n.gateway)});
  }
}

Result<IPAddr> publicAddress(const Context& ctx, const IPAddr* forcedGateway, IPAddr* gatewayOut) {
  auto r = natpmpExchange(
      ctx, forcedGateway, [](natpmp_t* n) { return sendpublicaddressrequest(n); }, NATPMP_RESPTYPE_PUBLICADDRESS, 0);
  if (!r) return platform::Fail(r.error());
  if (gatewayOut != nullptr) *gatewayOut = r->gateway;
  return fromInAddr(r->response.pnu.publicaddress.addr.s_addr);
}

class natpmpGateway final : public Gateway {
 public:
  explicit natpmpGateway(IPAddr gatewayIP) : gatewayIP_(gatewayIP.Unmap()) {}

  Result<int> AddPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                             std::string_view /*description*/, std::chrono::nanoseconds lease) override {
    auto kind = protocolKind(protocol);
    if (!kind) return platform::Fail(kind.error());
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("nat-pmp: invalid internal port");
    const auto port = static_cast<uint16_t>(internalPort);
    // A refresh asks for the port it has; a new mapping for the same port.
    const uint16_t suggested = ports_.Get(internalPort).value_or(port);
    const uint32_t lifetime = leaseSeconds(lease, std::numeric_limits<uint32_t>::max());
    auto r = natpmpExchange(
        ctx, &gatewayIP_,
        [&](natpmp_t* n) { return sendnewportmappingrequest(n, kind->protocol, port, suggested, lifetime); },
        kind->responseType, internalPort);
    if (!r) return platform::Fail(r.error());
    const uint16_t external = r->response.pnu.newportmapping.mappedpublicport;
    ports_.Set(internalPort, external);
    return int{external};
  }

  Status DeletePortMapping(const Context& ctx, std::string_view protocol, int internalPort) override {
    auto kind = protocolKind(protocol);
    if (!kind) return platform::Fail(kind.error());
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("nat-pmp: invalid internal port");
    const auto port = static_cast<uint16_t>(internalPort);
    // RFC 6886 section 3.4: lifetime 0 and external port 0 delete.
    auto r = natpmpExchange(
        ctx, &gatewayIP_, [&](natpmp_t* n) { return sendnewportmappingrequest(n, kind->protocol, port, 0, 0); },
        kind->responseType, internalPort);
    if (!r) return platform::Fail(r.error());
    ports_.Erase(internalPort);
    return platform::Ok();
  }

  Result<IPAddr> GetDeviceAddress() override { return gatewayIP_; }
  Result<IPAddr> GetInternalAddress() override { return LocalAddressToward(gatewayIP_); }
  Result<IPAddr> GetExternalAddress() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kContextFreeLimit);
    auto ip = publicAddress(ctx, &gatewayIP_, nullptr);
    cancel();
    return ip;
  }
  std::string Type() override { return "NAT-PMP"; }

 private:
  struct kind {
    int protocol;
    uint16_t responseType;
  };
  static Result<kind> protocolKind(std::string_view protocol) {
    if (protocol == "udp") return kind{NATPMP_PROTOCOL_UDP, NATPMP_RESPTYPE_UDPPORTMAPPING};
    if (protocol == "tcp") return kind{NATPMP_PROTOCOL_TCP, NATPMP_RESPTYPE_TCPPORTMAPPING};
    return platform::Fail("nat-pmp: unsupported protocol " + std::string(protocol));
  }

  const IPAddr gatewayIP_;
  PortTable ports_;
};

}  // namespace

std::shared_ptr<Gateway> NewNatPmpGateway(const IPAddr& gatewayIP) {
  return std::make_shared<natpmpGateway>(gatewayIP);
}

Result<std::shared_ptr<Gateway>> ProbeNatPmpGateway(const Context& ctx) {
  IPAddr gateway;
  auto ip = publicAddress(ctx, nullptr, &gateway);
  if (!ip) return platform::Fail(ip.error());
  return NewNatPmpGateway(gateway);
}

}  // namespace orbelune::portmap
