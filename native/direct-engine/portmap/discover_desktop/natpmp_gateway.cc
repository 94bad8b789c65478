#include "portmap/discover_desktop/natpmp_gateway.h"

#include <limits>
#include <span>
#include <string>

#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/gateway_exchange.h"
#include "portmap/discover_desktop/lease_seconds.h"
#include "portmap/discover_desktop/natpmp_reply.h"
#include "portmap/discover_desktop/port_table.h"

namespace orbelune::portmap {

using platform::Context;
using platform::Error;
using platform::IPAddr;
using platform::Result;
using platform::Status;

const Error& ErrNatPmpNoAnswer() {
  static const Error& e = Error::Fixed("nat-pmp: gateway did not answer");
  return e;
}

namespace {

// GetExternalAddress takes no context; this bounds it from inside so that
// its helper task always ends.
constexpr auto kContextFreeLimit = std::chrono::seconds(3);

// Result codes of section 3.5 by name.
std::string resultName(uint16_t code) {
  static constexpr const char* kNames[] = {"Success", "Unsupported Version", "Not Authorized/Refused",
                                           "Network Failure", "Out of resources", "Unsupported opcode"};
  const std::string name = code < std::size(kNames) ? kNames[code] : "unknown";
  return std::to_string(code) + " (" + name + ")";
}

Result<std::chrono::nanoseconds> resendWait(int sent) {
  const auto wait = natPmpResendWait(sent);
  if (!wait) return platform::Fail(ErrNatPmpNoAnswer());
  return *wait;
}

// Sends request to the gateway until it answers it: a response with the
// request's opcode and, for a mapping, its internal port. Any other response
// is stale or foreign and the wait goes on. A refusal fails with "nat-pmp:
// <what> refused with result N (name)".
Result<NatPmpReply> natpmpExchange(const Context& ctx, const IPAddr& gatewayIP, std::span<const uint8_t> request,
                                   uint16_t internalPort, const char* what) {
  const auto wantOpcode = static_cast<uint8_t>(kNatPmpResponseBit + request[1]);
  NatPmpReply reply;
  const auto judge = [&](std::span<const uint8_t> datagram) -> Result<ExchangeVerdict> {
    auto r = parseNatPmpReply(datagram);
    // Ignore what does not parse, and answers to other requests.
    if (!r || r->opcode != wantOpcode) return ExchangeVerdict::kIgnore;
    // Ignore answers for other ports; a refusal that names no port is ours.
    const bool namesPort = r->resultCode == kNatPmpSuccess || r->internalPort != 0;
    if (internalPort != 0 && namesPort && r->internalPort != internalPort) return ExchangeVerdict::kIgnore;
    if (r->resultCode != kNatPmpSuccess) {
      return platform::Fail(std::string("nat-pmp: ") + what + " refused with result " + resultName(r->resultCode));
    }
    reply = *r;
    return ExchangeVerdict::kAccept;
  };
  // The system picks the local address toward the gateway.
  if (auto st = gatewayExchange(ctx, gatewayIP, IPAddr::V4Any(), request, resendWait, judge); !st) {
    return platform::Fail(st.error());
  }
  return reply;
}

Result<IPAddr> publicAddress(const Context& ctx, const IPAddr& gatewayIP) {
  const auto request = encodeNatPmpPublicAddressRequest();
  auto r = natpmpExchange(ctx, gatewayIP, request, 0, "public address");
  if (!r) return platform::Fail(r.error());
  return r->publicAddress;
}

class NatpmpGateway final : public Gateway {
 public:
  explicit NatpmpGateway(IPAddr gatewayIP) : gatewayIP_(gatewayIP.Unmap()) {}

  Result<int> AddPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                             std::string_view /*description*/, std::chrono::nanoseconds lease) override {
    auto opcode = mapOpcode(protocol);
    if (!opcode) return platform::Fail(opcode.error());
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("nat-pmp: invalid internal port");
    const auto port = static_cast<uint16_t>(internalPort);
    // A refresh asks for the port it has; a new mapping for the same port.
    const uint16_t suggested = ports_.Get(internalPort).value_or(port);
    const uint32_t lifetime = leaseSeconds(lease, std::numeric_limits<uint32_t>::max());
    const auto request = encodeNatPmpMapRequest(*opcode, port, suggested, lifetime);
    auto r = natpmpExchange(ctx, gatewayIP_, request, port, "mapping");
    if (!r) return platform::Fail(r.error());
    ports_.Set(internalPort, r->externalPort);
    return int{r->externalPort};
  }

  Status DeletePortMapping(const Context& ctx, std::string_view protocol, int internalPort) override {
    auto opcode = mapOpcode(protocol);
    if (!opcode) return platform::Fail(opcode.error());
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("nat-pmp: invalid internal port");
    const auto port = static_cast<uint16_t>(internalPort);
    // Section 3.4: lifetime 0 and external port 0 delete.
    const auto request = encodeNatPmpMapRequest(*opcode, port, 0, 0);
    auto r = natpmpExchange(ctx, gatewayIP_, request, port, "mapping deletion");
    if (!r) return platform::Fail(r.error());
    ports_.Erase(internalPort);
    return platform::Ok();
  }

  Result<IPAddr> GetDeviceAddress() override { return gatewayIP_; }
  Result<IPAddr> GetInternalAddress() override { return LocalAddressToward(gatewayIP_); }
  Result<IPAddr> GetExternalAddress() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kContextFreeLimit);
    auto ip = publicAddress(ctx, gatewayIP_);
    cancel();
    return ip;
  }
  std::string Type() override { return "NAT-PMP"; }

 private:
  static Result<uint8_t> mapOpcode(std::string_view protocol) {
    if (protocol == "udp") return kNatPmpRequestMapUDP;
    if (protocol == "tcp") return kNatPmpRequestMapTCP;
    return platform::Fail("nat-pmp: unsupported protocol " + std::string(protocol));
  }

  const IPAddr gatewayIP_;
  PortTable ports_;
};

}  // namespace

std::shared_ptr<Gateway> NewNatPmpGateway(const IPAddr& gatewayIP) {
  return std::make_shared<NatpmpGateway>(gatewayIP);
}

Result<std::shared_ptr<Gateway>> ProbeNatPmpGateway(const Context& ctx) {
  auto gateway = DefaultGatewayIPv4();
  if (!gateway) return platform::Fail(gateway.error());
  auto ip = publicAddress(ctx, *gateway);
  if (!ip) return platform::Fail(ip.error());
  return NewNatPmpGateway(*gateway);
}

}  // namespace orbelune::portmap
