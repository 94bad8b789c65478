#include "testing/probe_peer.h"

#include <array>

namespace orbelune::testing {

using platform::Fail;
using platform::Result;
using platform::Status;

Result<std::unique_ptr<ProbePeer>> ProbePeer::Bind(platform::IPAddr ip) {
  auto socket = platform::BindUDP(platform::UDPAddr{ip, 0}, platform::BindFamily::kIPv4);
  if (!socket) return Fail(socket.error());
  return std::unique_ptr<ProbePeer>(new ProbePeer(std::move(*socket)));
}

Status ProbePeer::Send(std::span<const uint8_t> data, const platform::UDPAddr& dest) {
  return socket_->WriteTo(data, dest);
}

Status ProbePeer::SendProbe(const wire::Probe& probe, const platform::UDPAddr& dest) {
  auto bytes = probe.MarshalBinary(platform::UnixMillis());
  if (!bytes) return Fail(bytes.error());
  return Send(*bytes, dest);
}

Result<ReceivedDatagram> ProbePeer::NextDatagram(platform::MonoClock::duration timeout) {
  if (auto st = socket_->SetReadDeadline(platform::MonoClock::now() + timeout); !st) return Fail(st.error());
  std::array<uint8_t, 2048> buf{};
  auto got = socket_->ReadFrom(buf);
  if (!got) return Fail(got.error());
  return ReceivedDatagram{{buf.begin(), buf.begin() + got->n}, got->source};
}

Result<ReceivedProbe> ProbePeer::NextProbe(uint8_t kind, platform::MonoClock::duration timeout) {
  const auto deadline = platform::MonoClock::now() + timeout;
  for (;;) {
    auto got = NextDatagram(deadline - platform::MonoClock::now());
    if (!got) return Fail(got.error());
    auto probe = wire::DecodeProbe(got->data, platform::UnixMillis());
    if (probe && probe->Kind == kind) return ReceivedProbe{*probe, got->source};
  }
}

}  // namespace orbelune::testing
