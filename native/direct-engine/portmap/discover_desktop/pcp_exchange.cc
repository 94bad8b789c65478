#include "portmap/discover_desktop/pcp_exchange.h"

#include <array>
#include <optional>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/udp_socket.h"
#include "portmap/discover_desktop/natpmp_reply.h"
#include "portmap/discover_desktop/pcp_gateway.h"

namespace orbelune::portmap {

using platform::Context;
using platform::IPAddr;
using platform::MonoClock;
using platform::MonoTime;
using platform::Result;
using platform::UDPAddr;

namespace {

// RAND of section 8.1.1, uniform in [-0.1, 0.1].
Result<double> retransmitRand() {
  std::array<uint8_t, 4> b{};
  if (auto st = platform::RandomBytes(b); !st) return platform::Fail(st.error());
  const uint32_t u = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return (static_cast<double>(u) / 4294967295.0) * 0.2 - 0.1;
}

}  // namespace

PcpVerdict judgePcpResponse(std::span<const uint8_t> datagram, const UDPAddr& source, const UDPAddr& server,
                            uint8_t opcode, const std::function<bool(const PcpReply&)>& matches, PcpReply& out) {
  // Ignore anything but the server's address and port.
  if (source.ip.Unmap() != server.ip || source.port != server.port) return PcpVerdict::kIgnore;
  auto reply = parsePcpReply(datagram);
  if (!reply) {
    // A NAT-PMP-only server answers any other version with its own
    // "Unsupported Version" response.
    auto natpmp = parseNatPmpReply(datagram);
    if (natpmp && natpmp->resultCode == kNatPmpUnsupportedVersion) return PcpVerdict::kUnsupported;
    return PcpVerdict::kIgnore;
  }
  // A server of another PCP version says so with UNSUPP_VERSION.
  if (reply->resultCode == kPcpUnsuppVersion) return PcpVerdict::kUnsupported;
  // Ignore other versions and other operations.
  if (reply->version != kPcpVersion || reply->opcode != opcode) return PcpVerdict::kIgnore;
  // Ignore answers to other requests (another nonce, port or protocol).
  if (!matches(*reply)) return PcpVerdict::kIgnore;
  out = *reply;
  return PcpVerdict::kAccept;
}

Result<PcpReply> pcpExchange(const Context& ctx, const IPAddr& serverIP, const IPAddr& localIP,
                             std::span<const uint8_t> request, uint8_t opcode,
                             const std::function<bool(const PcpReply&)>& matches) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  auto bound = platform::BindUDP(UDPAddr{localIP, 0}, platform::BindFamily::kIPv4);
  if (!bound) return platform::Fail(bound.error());
  std::unique_ptr<platform::UDPSocket> conn = std::move(*bound);
  const UDPAddr server{serverIP.Unmap(), kPcpServerPort};

  // Cancellation wakes a blocked read at once.
  platform::UDPSocket* raw = conn.get();
  const uint64_t hook = ctx.AddHook([raw] { (void)raw->SetReadDeadline(MonoClock::now()); });
  const auto finish = [&](Result<PcpReply> r) {
    ctx.RemoveHook(hook);
    (void)conn->Close();
    return r;
  };

  std::chrono::nanoseconds rt{0};
  MonoTime resendAt = MonoClock::now();
  std::array<uint8_t, kPcpMaxMessage + 4> buf{};
  for (;;) {
    if (MonoClock::now() >= resendAt) {
      if (auto st = conn->WriteTo(request, server); !st) return finish(platform::Fail(st.error()));
      auto rand = retransmitRand();
      if (!rand) return finish(platform::Fail(rand.error()));
      rt = pcpRetransmitTimeout(rt, *rand);
      resendAt = MonoClock::now() + rt;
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
    if (read->truncated) continue;  // longer than any PCP message
    PcpReply reply;
    switch (judgePcpResponse(std::span<const uint8_t>(buf.data(), read->n), read->source, server, opcode, matches,
                             reply)) {
      case PcpVerdict::kAccept:
        return finish(reply);
      case PcpVerdict::kUnsupported:
        return finish(platform::Fail(ErrPcpUnsupported()));
      case PcpVerdict::kIgnore:
        break;
    }
  }
}

}  // namespace orbelune::portmap
