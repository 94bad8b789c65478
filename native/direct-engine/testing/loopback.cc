#include "testing/loopback.h"

#include <array>
#include <chrono>

namespace orbelune::testing {

std::shared_ptr<platform::UDPSocket> BindLoopbackUDP() {
  auto s = platform::BindUDP(platform::UDPAddr{platform::IPAddr::V4Loopback(), 0}, platform::BindFamily::kIPv4);
  return s ? std::shared_ptr<platform::UDPSocket>(std::move(*s)) : nullptr;
}

bool isSentFromLoopbackAddress(const platform::IPAddr& ip) {
  auto from = platform::BindUDP(platform::UDPAddr{ip, 0}, platform::BindFamily::kIPv4);
  auto to = BindLoopbackUDP();
  const uint8_t one = 1;
  if (!from || !to || !(*from)->WriteTo(std::span(&one, 1), to->LocalAddr())) return false;
  std::array<uint8_t, 4> buf;
  (void)to->SetReadDeadline(platform::MonoClock::now() + std::chrono::seconds(10));
  const auto got = to->ReadFrom(buf);
  return got && got->source.ip == ip;
}

}  // namespace orbelune::testing
