#include "testing/loopback.h"

namespace orbelune::testing {

std::shared_ptr<platform::UDPSocket> BindLoopbackUDP() {
  auto s = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Loopback(), 0}, platform::BindFamily::kIPv4);
  return s ? std::shared_ptr<platform::UDPSocket>(std::move(*s)) : nullptr;
}

}  // namespace orbelune::testing
