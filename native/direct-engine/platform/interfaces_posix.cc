#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <bit>
#include <cerrno>
#include <memory>

#include "platform/sys_error.h"

namespace orbelune::platform {
namespace {

// The number of leading one bits of a netmask; a missing mask means a host
// address (all bits).
int prefixLength(const sockaddr* mask, const IPAddr& ip) {
  const int full = ip.Is4() ? 32 : 128;
  if (mask == nullptr) return full;
  const socklen_t len = mask->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const auto m = UDPAddr::FromSockaddr(mask, len);
  if (!m || m->ip.Bytes().size() != ip.Bytes().size()) return full;
  int bits = 0;
  for (const uint8_t b : m->ip.Bytes()) {
    bits += std::countl_one(b);
    if (b != 0xff) break;
  }
  return bits;
}

// Alias labels ("eth0:1") belong to their interface.
std::string baseName(const char* name) {
  std::string n(name != nullptr ? name : "");
  if (const auto colon = n.find(':'); colon != std::string::npos) n.resize(colon);
  return n;
}

}  // namespace

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return Fail(SysError("getifaddrs", errno));
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

  std::vector<Interface> out;
  for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
    const std::string name = baseName(ifa->ifa_name);
    if (name.empty()) continue;
    Interface* iface = nullptr;
    for (auto& existing : out) {
      if (existing.name == name) iface = &existing;
    }
    if (iface == nullptr) {
      Interface fresh;
      fresh.name = name;
      fresh.index = static_cast<int>(::if_nametoindex(name.c_str()));
      fresh.up = (ifa->ifa_flags & IFF_UP) != 0;
      fresh.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      fresh.pointToPoint = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
      fresh.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(fresh));
      iface = &out.back();
    }
    const sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    const socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // FromSockaddr keeps the family: IPv6 addresses stay 16-byte, and the
    // zone (scope id) of link-local addresses is dropped.
    const auto addr = UDPAddr::FromSockaddr(sa, len);
    if (!addr) continue;
    iface->addrs->push_back(InterfaceAddr{addr->ip, prefixLength(ifa->ifa_netmask, addr->ip)});
  }
  return out;
}

}  // namespace orbelune::platform
