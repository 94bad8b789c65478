// A home network in three namespaces, for tests of gateway port mapping:
//
//   client (192.0.2.2/24) --- router (LAN 192.0.2.1/24, WAN 203.0.113.1/24) --- internet (203.0.113.10, .11)
//
// The router masquerades the LAN range and runs a UPnP IGD / NAT-PMP / PCP
// daemon (miniupnpd) with nftables chains of its own. The daemon refuses to
// map ports when its external address is of a reserved range, unless a STUN
// test says the address is public; so the internet namespace runs a STUN
// server (coturn) on two addresses (RFC 5780) that the daemon asks at start.
// Nothing leaves the namespaces: none has a route out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "testing/netns.h"

namespace orbelune::testing {

struct GatewayLabOptions {
  bool upnp = true;    // UPnP IGD
  bool natpmp = true;  // NAT-PMP and PCP (one switch in the daemon)
  bool igdV1 = false;  // describe the IGD as version 1 instead of 2
};

class GatewayLab {
 public:
  static constexpr const char* kClientAddress = "192.0.2.2";
  static constexpr const char* kRouterLANAddress = "192.0.2.1";
  static constexpr const char* kRouterWANAddress = "203.0.113.1";
  static constexpr const char* kInternetAddress = "203.0.113.10";
  static constexpr const char* kInternetAltAddress = "203.0.113.11";

  // Why no lab can be built here (no namespaces, or miniupnpd, coturn's
  // turnserver or nft missing), or nullopt when one can.
  static std::optional<std::string> Unavailable();
  // Builds the namespaces, starts the STUN server and the gateway daemon and
  // waits (bounded) until the daemon serves. Everything made is removed
  // again when this fails part way.
  static platform::Result<std::unique_ptr<GatewayLab>> Start(GatewayLabOptions options);
  // Stops the daemons, then removes the namespaces.
  ~GatewayLab();

  const Netns& Client() const { return *client_; }
  const Netns& Router() const { return *router_; }
  const Netns& Internet() const { return *internet_; }

  // The UDP forwards the gateway holds now: external port -> "ip:port",
  // read from the nftables chain the daemon fills.
  platform::Result<std::map<uint16_t, std::string>> UDPForwards() const;
  // What the gateway daemon has logged, for failure messages.
  std::string DaemonLog() const;

 private:
  GatewayLab() = default;
  platform::Status build(const GatewayLabOptions& options);

  // Declared in the order they are made; destroyed in reverse: the daemons
  // before their namespaces, the files last.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Netns> internet_;
  std::unique_ptr<Netns> router_;
  std::unique_ptr<Netns> client_;
  std::unique_ptr<BackgroundProcess> stun_;
  std::unique_ptr<BackgroundProcess> gateway_;
};

}  // namespace orbelune::testing
