#include "portmap/discover_desktop/gateway_exchange.h"

#include <array>
#include <memory>

#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "portmap/discover_desktop/pcp_codec.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::MonoClock;
using platform::MonoTime;
using platform::Status;
using platform::UDPAddr;

Status gatewayExchange(const Context& ctx, const IPAddr& serverIP, const IPAddr& localIP,
                       std::span<const uint8_t> request, const ResendSchedule& schedule,
                       const ExchangeJudge& judge) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  auto bound = platform::BindUDP(UDPAddr{localIP, 0}, platform::BindFamily::kIPv4);
  if (!bound) return platform::Fail(bound.error());
  std::unique_ptr<platform::UDPSocket> conn = std::move(*bound);
  // NAT-PMP servers listen on PCP's port (RFC 6886 section 3.1).
  const UDPAddr server{serverIP.Unmap(), kPcpServerPort};

  // Cancellation wakes a blocked read at once.
  platform::UDPSocket* raw = conn.get();
  const uint64_t hook = ctx.AddHook([raw] { (void)raw->SetReadDeadline(MonoClock::now()); });
  const auto finish = [&](Status st) {
    ctx.RemoveHook(hook);
    (void)conn->Close();
    return st;
  };

  int sent = 0;
  MonoTime resendAt = MonoClock::now();
  // A NAT-PMP message is at most 16 bytes, a PCP message at most 1100.
  std::array<uint8_t, kPcpMaxMessage + 4> buf{};
  for (;;) {
    if (MonoClock::now() >= resendAt) {
      auto wait = schedule(sent);
      if (!wait) return finish(platform::Fail(wait.error()));
      if (auto st = conn->WriteTo(request, server); !st) return finish(platform::Fail(st.error()));
      ++sent;
      resendAt = MonoClock::now() + *wait;
    }
    MonoTime until = resendAt;
    if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    if (auto st = conn->SetReadDeadline(until); !st) return finish(platform::Fail(st.error()));
    // Checked after arming the deadline: a cancellation from here on moves
    // the deadline to now and so wakes the read.
    if (auto err = ctx.Err()) return finish(platform::Fail(*err));
    auto read = conn->ReadFrom(buf);
    if (!read) {
      if (read.error() == platform::ErrReadTimeout()) continue;  // resend, or ctx ended
      return finish(platform::Fail(read.error()));
    }
    if (read->truncated) continue;  // longer than any message of either protocol
    // Ignore anything but the server's address and port.
    if (read->source.ip.Unmap() != server.ip || read->source.port != server.port) continue;
    auto verdict = judge(std::span<const uint8_t>(buf.data(), read->n));
    if (!verdict) return finish(platform::Fail(verdict.error()));
    if (*verdict == ExchangeVerdict::kAccept) return finish(platform::Ok());
  }
}

}  // namespace orbelune::portmap
