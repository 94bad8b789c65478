// The network interfaces of the machine with their flags and IP addresses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::platform {

// One IP address of an interface: the address and its network's prefix
// length (an IP network "address with mask").
struct InterfaceAddr {
  IPAddr ip;
  int prefixLen = 0;

  bool operator==(const InterfaceAddr& other) const = default;
};

struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool multicast = false;
  // The interface's addresses in the order the system gives them, or the
  // error of listing them (a scripted list may fail one interface alone).
  Result<std::vector<InterfaceAddr>> addrs = std::vector<InterfaceAddr>{};
};

// Lists the interfaces. Callers take one of these so tests can script the
// machine they run on.
using InterfaceLister = std::function<Result<std::vector<Interface>>()>;

// The interfaces of the operating system (getifaddrs), in its order.
Result<std::vector<Interface>> SystemInterfaces();

}  // namespace orbelune::platform
