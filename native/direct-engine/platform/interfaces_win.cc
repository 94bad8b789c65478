// The interfaces of a Windows machine, from GetAdaptersAddresses.
#include "platform/interfaces.h"  // first: Winsock's headers before iphlpapi.h

#include <iphlpapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys_error.h"

namespace orbelune::platform {
namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));  // the terminating zero
  return out;
}

}  // namespace

Result<std::vector<Interface>> SystemInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the call that sizes it and the one that
  // fills it, so the size is asked for again a few times.
  std::vector<uint64_t> storage;  // 8-byte aligned, as the structures need
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage.assign(size / sizeof(uint64_t) + 1, 0);
    size = static_cast<ULONG>(storage.size() * sizeof(uint64_t));
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()),
                                &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
  if (rc != NO_ERROR) return Fail(WinError("GetAdaptersAddresses", rc));

  std::vector<Interface> out;
  for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data()); a != nullptr; a = a->Next) {
    Interface iface;
    iface.name = utf8(a->FriendlyName);
    if (iface.name.empty()) iface.name = a->AdapterName != nullptr ? a->AdapterName : "";
    iface.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    iface.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    iface.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      // FromSockaddr keeps the family: IPv6 addresses stay 16-byte, and the
      // zone (scope id) of link-local addresses is dropped.
      const auto addr = UDPAddr::FromSockaddr(sa, u->Address.iSockaddrLength);
      if (!addr) continue;
      const int full = addr->ip.Is4() ? 32 : 128;
      const int prefix = u->OnLinkPrefixLength <= full ? u->OnLinkPrefixLength : full;
      iface.addrs->push_back(InterfaceAddr{addr->ip, prefix});
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace orbelune::platform
