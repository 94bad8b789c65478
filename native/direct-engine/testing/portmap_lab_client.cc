// The client side of the gateway lab tests and benchmarks: run inside the
// lab's client namespace (ip netns exec), it maps a UDP socket through the
// built-in discovery and reports on standard output, line by line.
//
//   lab_client [map]     map a fresh socket's port; then, per input line:
//                        "recv" waits for one datagram, "close" closes the
//                        manager and exits (so does the end of input)
//   lab_client discover  print the Type of every gateway found
//   lab_client send IP PORT TEXT   send TEXT in one datagram
//
// ORBELUNE_LAB_PROTOCOLS limits the search ("pcp,nat-pmp,upnp-igd"); unset
// or "all" uses the manager's own built-in discovery.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/udp_socket.h"
#include "portmap/portmap/default_discover.h"
#include "portmap/portmap/manager.h"

namespace orbelune::portmap {
namespace {

using platform::Context;

std::optional<DiscoveryProtocols> protocolsFromEnv() {
  const char* env = std::getenv("ORBELUNE_LAB_PROTOCOLS");
  if (env == nullptr || std::string_view(env) == "all") return std::nullopt;
  const std::string_view list(env);
  const auto has = [list](std::string_view p) { return list.find(p) != std::string_view::npos; };
  return DiscoveryProtocols{.PCP = has("pcp"), .NATPMP = has("nat-pmp"), .UPnPIGD = has("upnp-igd")};
}

Config configFromEnv() {
  Config config;
  if (auto protocols = protocolsFromEnv()) {
    config.Discover = [p = *protocols](const Context& ctx) { return discoverProtocols(ctx, p); };
  }
  return config;
}

void say(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

int runMap() {
  auto socket = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4);
  if (!socket) {
    say("error " + socket.error().Message());
    return 1;
  }
  auto& conn = **socket;
  auto manager = NewManager(configFromEnv());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSessionControlTimeout);
  auto mapping = manager->Map(ctx, conn.LocalAddr().port);
  cancel();
  if (!mapping) {
    say("error " + mapping.error().Message());
  } else {
    const auto& ep = mapping->Endpoint;
    say("mapped " + ep.Type + " " + ep.Address + " " + std::to_string(ep.Port) + " " + ep.Transport + " " +
        ep.MappingProtocol + " " + std::to_string(mapping->InternalPort));
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "recv") {
      (void)conn.SetReadDeadline(platform::MonoClock::now() + std::chrono::seconds(5));
      uint8_t buf[1500];
      auto got = conn.ReadFrom(buf);
      if (!got) {
        say("recv-error " + got.error().Message());
      } else {
        say("received " + std::string(reinterpret_cast<const char*>(buf), got->n) + " " + got->source.String());
      }
    } else if (line == "close") {
      break;
    }
  }
  auto closed = manager->Close();
  say(closed ? "closed ok" : "closed " + closed.error().Message());
  (void)conn.Close();
  return 0;
}

int runDiscover() {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSessionControlTimeout);
  auto protocols = protocolsFromEnv();
  auto found = protocols ? discoverProtocols(ctx, *protocols) : defaultDiscover(ctx);
  cancel();
  if (!found) {
    say("error " + found.error().Message());
    return 0;
  }
  for (const auto& g : *found) say("gateway " + g->Type());
  say("end");
  return 0;
}

int runSend(const char* ip, const char* port, const char* text) {
  auto dest = platform::UDPAddr::Parse(std::string(ip) + ":" + port);
  auto socket = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Any(), 0}, platform::BindFamily::kIPv4);
  if (!dest || !socket) return 1;
  const std::string_view payload(text);
  auto sent = (*socket)->WriteTo({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, *dest);
  return sent ? 0 : 1;
}

}  // namespace
}  // namespace orbelune::portmap

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "map";
  if (mode == "map") return orbelune::portmap::runMap();
  if (mode == "discover") return orbelune::portmap::runDiscover();
  if (mode == "send" && argc == 5) return orbelune::portmap::runSend(argv[2], argv[3], argv[4]);
  return 2;
}
