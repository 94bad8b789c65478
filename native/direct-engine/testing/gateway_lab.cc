#include "testing/gateway_lab.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace orbelune::testing {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr uint16_t kStunPort = 3478;
constexpr uint16_t kGatewayHTTPPort = 2189;
constexpr uint16_t kNatPmpPort = 5351;
constexpr auto kReadyWait = 15s;

// The router's filter and NAT tables. The daemon adds its rules to the
// empty chains named in its configuration; the input chain jumps to its
// chain before dropping, so the answers to its STUN test get in.
std::string routerRuleset(const std::string& wan, const std::string& lan) {
  return R"(table inet labfilter {
  chain upnp_forward {
  }
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
    iifname ")" +
         lan + R"(" accept
    jump upnp_forward
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname ")" +
         lan + R"(" accept
    jump upnp_forward
  }
}
table inet labnat {
  chain upnp_prerouting {
  }
  chain upnp_postrouting {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump upnp_prerouting
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump upnp_postrouting
    ip saddr 192.0.2.0/24 oifname ")" +
         wan + R"(" masquerade
  }
}
)";
}

std::string gatewayConfig(const GatewayLabOptions& o, const std::string& wan, const std::string& lan) {
  std::ostringstream c;
  c << "ext_ifname=" << wan << "\n"
    << "listening_ip=" << lan << "\n"
    << "http_port=" << kGatewayHTTPPort << "\n"
    << "enable_upnp=" << (o.upnp ? "yes" : "no") << "\n"
    << "enable_natpmp=" << (o.natpmp ? "yes" : "no") << "\n"
    << (o.igdV1 ? "force_igd_desc_v1=yes\n" : "") << "ext_perform_stun=yes\n"
    << "ext_stun_host=" << GatewayLab::kInternetAddress << "\n"
    << "ext_stun_port=" << kStunPort << "\n"
    << "upnp_table_name=labfilter\n"
    << "upnp_nat_table_name=labnat\n"
    << "upnp_forward_chain=upnp_forward\n"
    << "upnp_nat_chain=upnp_prerouting\n"
    << "upnp_nat_postrouting_chain=upnp_postrouting\n"
    << "secure_mode=yes\n"
    << "system_uptime=no\n"
    << "clean_ruleset_interval=0\n"
    << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
    << "allow 1024-65535 192.0.2.0/24 1024-65535\n"
    << "deny 0-65535 0.0.0.0/0 0-65535\n";
  return c.str();
}

}  // namespace

std::optional<std::string> GatewayLab::Unavailable() {
  if (auto why = NetnsUnavailable()) return why;
  for (const char* tool : {"miniupnpd", "turnserver", "nft"}) {
    auto found = RunCommand({"sh", "-c", std::string("command -v ") + tool});
    if (!found || found->status != 0) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

Result<std::unique_ptr<GatewayLab>> GatewayLab::Start(GatewayLabOptions options) {
  std::unique_ptr<GatewayLab> lab(new GatewayLab());
  if (auto st = lab->build(options); !st) {
    const std::string log = lab->DaemonLog();
    return Fail(log.empty() ? st.error() : Error::New(st.error().Message() + "\ngateway log:\n" + log));
  }
  return lab;
}

GatewayLab::~GatewayLab() {
  if (gateway_) gateway_->Stop();
  if (stun_) stun_->Stop();
}

Status GatewayLab::build(const GatewayLabOptions& options) {
  auto dir = TempDir::Create("orbelune-gwlab-");
  if (!dir) return Fail(dir.error());
  dir_ = std::move(*dir);
  for (auto* slot : {&internet_, &router_, &client_}) {
    auto ns = Netns::Create("gl");
    if (!ns) return Fail(ns.error());
    *slot = std::move(*ns);
  }
  // Interface names from the router's namespace name keep labs apart.
  const std::string base = router_->Name();
  const std::string wan = base + "w", inetEnd = base + "i", lan = base + "l", clientEnd = base + "c";
  if (auto st = AddVethPair(*router_, wan, *internet_, inetEnd); !st) return st;
  if (auto st = AddVethPair(*router_, lan, *client_, clientEnd); !st) return st;
  const std::pair<const Netns*, std::pair<std::string, std::string>> addresses[] = {
      {internet_.get(), {inetEnd, std::string(kInternetAddress) + "/24"}},
      {internet_.get(), {inetEnd, std::string(kInternetAltAddress) + "/24"}},
      {router_.get(), {wan, std::string(kRouterWANAddress) + "/24"}},
      {router_.get(), {lan, std::string(kRouterLANAddress) + "/24"}},
      {client_.get(), {clientEnd, std::string(kClientAddress) + "/24"}},
  };
  for (const auto& [ns, a] : addresses) {
    if (auto st = ns->AddAddress(a.first, a.second); !st) return st;
  }
  // The client reaches everything, multicast included, through the router.
  if (auto st = client_->AddRoute("default", kRouterLANAddress); !st) return st;
  if (auto st = router_->EnableIPv4Forwarding(); !st) return st;
  if (auto st = router_->ApplyNftRuleset(routerRuleset(wan, lan)); !st) return st;

  // STUN only; an empty configuration file keeps the system's out.
  if (auto st = dir_->Write("turnserver.conf", ""); !st) return st;
  auto stun = BackgroundProcess::Start(
      internet_->Exec({"turnserver", "-c", dir_->File("turnserver.conf"), "--stun-only", "-L", kInternetAddress, "-L",
                       kInternetAltAddress, "-p", std::to_string(kStunPort), "--no-cli", "--no-tls", "--no-dtls",
                       "--no-stdout-log", "--log-file=/dev/null", "--pidfile", dir_->File("turnserver.pid"), "-z"}),
      "/dev/null");
  if (!stun) return Fail(stun.error());
  stun_ = std::move(*stun);
  if (!WaitFor([this] { return internet_->UDPPortBound(kStunPort); }, kReadyWait)) {
    return Fail(Error::New("STUN server did not start"));
  }

  if (auto st = dir_->Write("miniupnpd.conf", gatewayConfig(options, wan, lan)); !st) return st;
  auto gateway = BackgroundProcess::Start(
      router_->Exec({"miniupnpd", "-f", dir_->File("miniupnpd.conf"), "-d", "-P", dir_->File("miniupnpd.pid")}),
      dir_->File("miniupnpd.log"));
  if (!gateway) return Fail(gateway.error());
  gateway_ = std::move(*gateway);
  // The daemon serves once its STUN test is done: it opens its HTTP port,
  // then its NAT-PMP/PCP port.
  const bool ready = WaitFor(
      [this, &options] {
        if (gateway_->Exited()) return true;
        if (options.upnp && !router_->TCPPortListening(kGatewayHTTPPort)) return false;
        return !options.natpmp || router_->UDPPortBound(kNatPmpPort);
      },
      kReadyWait);
  if (!ready || gateway_->Exited()) return Fail(Error::New("gateway daemon did not start"));
  return platform::Ok();
}

Result<std::map<uint16_t, std::string>> GatewayLab::UDPForwards() const {
  auto chain = router_->Run({"nft", "list", "chain", "inet", "labnat", "upnp_prerouting"});
  if (!chain) return Fail(chain.error());
  // e.g. iif "x" @nh,72,8 0x11 th dport 40000 dnat ip to 192.0.2.2:40000
  // (0x11: the IPv4 protocol field says UDP).
  static const std::regex kRule(R"(@nh,72,8 0x11 th dport (\d+) dnat ip to ([0-9.]+:\d+))");
  std::map<uint16_t, std::string> out;
  for (std::sregex_iterator it(chain->begin(), chain->end(), kRule), end; it != end; ++it) {
    out[static_cast<uint16_t>(std::strtoul((*it)[1].str().c_str(), nullptr, 10))] = (*it)[2].str();
  }
  return out;
}

std::string GatewayLab::DaemonLog() const { return dir_ ? dir_->Read("miniupnpd.log") : std::string(); }

}  // namespace orbelune::testing
