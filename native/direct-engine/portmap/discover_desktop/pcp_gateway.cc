#include "portmap/discover_desktop/pcp_gateway.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/mutex.h"
#include "platform/random.h"
#include "portmap/discover_desktop/default_route.h"
#include "portmap/discover_desktop/lease_seconds.h"
#include "portmap/discover_desktop/pcp_codec.h"
#include "portmap/discover_desktop/pcp_exchange.h"

namespace orbelune::portmap {

using platform::Context;
using platform::Error;
using platform::IPAddr;
using platform::MutexLock;
using platform::Result;
using platform::Status;

const Error& ErrPcpUnsupported() {
  static const Error& e = Error::Fixed("pcp: gateway does not support PCP version 2");
  return e;
}

namespace {

const Error& errNoExternalAddress() {
  static const Error& e = Error::Fixed("pcp: no mapping has reported an external address yet");
  return e;
}

// IANA protocol numbers (section 11.1).
Result<uint8_t> protocolNumber(std::string_view protocol) {
  if (protocol == "udp") return uint8_t{17};
  if (protocol == "tcp") return uint8_t{6};
  return platform::Fail("pcp: unsupported protocol " + std::string(protocol));
}

// Result codes of section 7.4 by name.
std::string resultName(uint8_t code) {
  static constexpr const char* kNames[] = {
      "SUCCESS",       "UNSUPP_VERSION",          "NOT_AUTHORIZED",   "MALFORMED_REQUEST",     "UNSUPP_OPCODE",
      "UNSUPP_OPTION", "MALFORMED_OPTION",        "NETWORK_FAILURE",  "NO_RESOURCES",          "UNSUPP_PROTOCOL",
      "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  const std::string name = code < std::size(kNames) ? kNames[code] : "unknown";
  return std::to_string(code) + " (" + name + ")";
}

// What this client remembers of one mapping.
struct MapState {
  PcpNonce nonce{};           // of the last MAP request for it
  uint16_t externalPort = 0;  // 0 until the server assigned one
  IPAddr externalIP;
};

class PcpGateway final : public Gateway {
 public:
  PcpGateway(IPAddr gatewayIP, IPAddr localIP) : gatewayIP_(gatewayIP.Unmap()), localIP_(localIP.Unmap()) {}

  Result<int> AddPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                             std::string_view /*description*/, std::chrono::nanoseconds lease) override {
    auto proto = protocolNumber(protocol);
    if (!proto) return platform::Fail(proto.error());
    if (internalPort < 1 || internalPort > 65535) return platform::Fail("pcp: invalid internal port");
    const auto key = std::make_pair(*proto, internalPort);
    PcpMapRequest req;
    req.lifetime = leaseSeconds(lease, std::numeric_limits<uint32_t>::max());
    req.clientIP = localIP_;
    req.protocol = *proto;
    req.internalPort = static_cast<uint16_t>(internalPort);
    {
      MutexLock lock(mu_);
      auto it = mappings_.find(key);
      if (it != mappings_.end()) {
        // A refresh, or a retry of a request whose answer never came: the
        // same nonce (section 11.2), the port and address already assigned.
        req.nonce = it->second.nonce;
        req.suggestedExternalPort = it->second.externalPort != 0 ? it->second.externalPort : req.internalPort;
        req.suggestedExternalIP = it->second.externalIP;
      } else {
        if (auto st = platform::RandomBytes(req.nonce); !st) return platform::Fail(st.error());
        req.suggestedExternalPort = req.internalPort;
        // Remembered before sending: a later deletion needs the nonce of the
        // last MAP request even when its answer never arrived.
        mappings_[key] = MapState{req.nonce, 0, IPAddr()};
      }
    }
    auto reply = mapExchange(ctx, req);
    if (!reply) return platform::Fail(reply.error());
    if (reply->resultCode != kPcpSuccess) {
      return platform::Fail("pcp: MAP refused with result " + resultName(reply->resultCode));
    }
    MutexLock lock(mu_);
    mappings_[key] = MapState{req.nonce, reply->externalPort, reply->externalIP};
    if (reply->externalIP.IsValid()) lastExternalIP_ = reply->externalIP;
    return int{reply->externalPort};
  }

  Status DeletePortMapping(const Context& ctx, std::string_view protocol, int internalPort) override {
    auto proto = protocolNumber(protocol);
    if (!proto) return platform::Fail(proto.error());
    const auto key = std::make_pair(*proto, internalPort);
    PcpMapRequest req;
    {
      MutexLock lock(mu_);
      auto it = mappings_.find(key);
      if (it == mappings_.end()) return platform::Ok();  // nothing of ours there
      req.nonce = it->second.nonce;
      req.suggestedExternalPort = it->second.externalPort;
      req.suggestedExternalIP = it->second.externalIP;
    }
    // Section 15: lifetime 0 deletes; only the mapping's nonce may do it.
    req.lifetime = 0;
    req.clientIP = localIP_;
    req.protocol = *proto;
    req.internalPort = static_cast<uint16_t>(internalPort);
    auto reply = mapExchange(ctx, req);
    if (!reply) return platform::Fail(reply.error());
    if (reply->resultCode != kPcpSuccess) {
      return platform::Fail("pcp: MAP deletion refused with result " + resultName(reply->resultCode));
    }
    MutexLock lock(mu_);
    // A newer request may have replaced the nonce meanwhile; keep that one.
    if (auto it = mappings_.find(key); it != mappings_.end() && it->second.nonce == req.nonce) mappings_.erase(it);
    return platform::Ok();
  }

  Result<IPAddr> GetDeviceAddress() override { return gatewayIP_; }
  Result<IPAddr> GetInternalAddress() override { return localIP_; }
  // PCP reports the external address in every MAP response.
  Result<IPAddr> GetExternalAddress() override {
    MutexLock lock(mu_);
    if (!lastExternalIP_) return platform::Fail(errNoExternalAddress());
    return *lastExternalIP_;
  }
  std::string Type() override { return "PCP"; }

 private:
  Result<PcpReply> mapExchange(const Context& ctx, const PcpMapRequest& req) {
    const auto bytes = encodePcpMapRequest(req);
    return pcpExchange(ctx, gatewayIP_, localIP_, bytes, kPcpOpMap,
                       [&req](const PcpReply& r) { return pcpMapReplyMatches(req, r); });
  }

  const IPAddr gatewayIP_;
  const IPAddr localIP_;
  platform::Mutex mu_;  // guards the mapping table and the last external address
  std::map<std::pair<uint8_t, int>, MapState> mappings_ GUARDED_BY(mu_);
  std::optional<IPAddr> lastExternalIP_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Gateway> NewPcpGateway(const IPAddr& gatewayIP, const IPAddr& localIP) {
  return std::make_shared<PcpGateway>(gatewayIP, localIP);
}

Result<std::shared_ptr<Gateway>> ProbePcpGateway(const Context& ctx, const IPAddr& gatewayIP) {
  auto local = LocalAddressToward(gatewayIP);
  if (!local) return platform::Fail(local.error());
  const auto request = encodePcpAnnounceRequest(*local);
  auto reply = pcpExchange(ctx, gatewayIP, *local, request, kPcpOpAnnounce, [](const PcpReply&) { return true; });
  if (!reply) return platform::Fail(reply.error());
  if (reply->resultCode != kPcpSuccess) {
    return platform::Fail("pcp: ANNOUNCE refused with result " + resultName(reply->resultCode));
  }
  return NewPcpGateway(gatewayIP, *local);
}

}  // namespace orbelune::portmap
