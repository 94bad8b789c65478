// STUN discovery: one Binding request (RFC 5389) per server from the
// engine's own socket, so that the learnt mapping is the one the probes and
// the relayed traffic later use.
#include <array>
#include <chrono>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/srflx_candidates.h"
#include "platform/stun/attributes.h"
#include "platform/stun/builder.h"
#include "platform/stun/message.h"

namespace orbelune::engine {

using platform::Fail;
using platform::MutexLock;
using platform::Ok;
using platform::Status;
using platform::UDPAddr;
namespace stun = platform::stun;

namespace {

constexpr size_t kMaxSTUNServers = 4;
// One request per server and no retransmission: a server that has not
// answered within this long is skipped.
constexpr auto kServerWait = std::chrono::seconds(3);
constexpr size_t kReadBufferSize = 2048;

// Whether a datagram came from the server asked. A dual-stack socket reports
// IPv4 sources in the IPv4-mapped form, so both sides are compared unmapped.
bool isFromServer(const UDPAddr& source, const UDPAddr& server) {
  return UDPAddr{source.ip.Unmap(), source.port}.String() == UDPAddr{server.ip.Unmap(), server.port}.String();
}

// Reads until the server's Binding success response for `id` arrives or a
// read fails (the deadline passing included). Stray datagrams are consumed
// and dropped. Returns the mapped endpoint, if the response carried a usable
// one.
std::optional<wire::Endpoint> awaitMappedAddress(platform::PacketConn& conn, const UDPAddr& server,
                                                 const stun::TransactionID& id) {
  for (;;) {
    std::array<uint8_t, kReadBufferSize> buf;
    auto got = conn.ReadFrom(buf);
    if (!got) return std::nullopt;
    const std::span<const uint8_t> data(buf.data(), got->n);
    // Skip tests, cheapest first.
    if (!isFromServer(got->source, server)) continue;
    if (data.size() < stun::kHeaderSize) continue;
    if (stun::ReadU32(data, 4) != stun::kMagicCookie) continue;
    auto message = stun::Message::Decode(data);
    if (!message) continue;
    if (message->ID() != id) continue;
    if (message->Type() != stun::MessageType{stun::Method::kBinding, stun::Class::kSuccessResponse}) continue;
    // The answer: whatever it holds, this server is done.
    auto mapped = stun::GetXorAddress(*message, stun::kAttrXorMappedAddress);
    if (!mapped) return std::nullopt;
    // An IPv4 answer must be public, an IPv6 one global (RFC 5389 section
    // 15.2 carries either family).
    auto ep = wire::normalizeEndpoint(*mapped, wire::kEndpointSrflx, "");
    if (!ep) return std::nullopt;
    return *ep;
  }
}

}  // namespace

std::pair<std::vector<wire::Endpoint>, Status> Engine::DiscoverSTUN(const platform::Context& ctx,
                                                                    std::span<const UDPAddr> servers) {
  MutexLock discoveryLock(discovery_);
  std::shared_ptr<platform::PacketConn> conn;
  {
    MutexLock lock(mu_);
    if (closed_) return {{}, Fail(ErrEngineClosed())};
    // The probe reader owns the socket's reads while an attempt runs.
    if (handedOff_ || state_.Status == kRouteProbing || state_.Status == kRouteConnected) {
      return {{}, Fail(ErrEngineBusy())};
    }
    conn = conn_;
  }
  if (servers.empty() || servers.size() > kMaxSTUNServers) return {{}, Fail(ErrSTUNServerCount())};

  std::vector<wire::Endpoint> found;
  bool deadlineSet = false;
  for (const UDPAddr& server : servers) {
    if (!server.ip.IsValid()) {
      // Leave no deadline behind for the next reader of the socket.
      if (deadlineSet) (void)conn->SetReadDeadline(std::nullopt);
      return {{}, Fail(ErrNilSTUNServer())};
    }
    auto id = stun::NewTransactionID();
    if (!id) continue;  // as a failed send: this server is skipped
    const auto request = stun::EncodeBindingRequest(*id);
    if (!conn->WriteTo(request, server)) continue;

    // The context's deadline caps the wait; a cancellation without one does
    // not cut it short and is noticed once this server is done.
    auto deadline = platform::MonoClock::now() + kServerWait;
    if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline) deadline = *ctxDeadline;
    (void)conn->SetReadDeadline(deadline);
    deadlineSet = true;
    if (auto ep = awaitMappedAddress(*conn, server, *id)) found.push_back(std::move(*ep));

    if (auto err = ctx.Err()) {
      (void)conn->SetReadDeadline(std::nullopt);
      MutexLock lock(mu_);
      stunObservations_ = found;
      return {std::move(found), Fail(*err)};
    }
  }
  (void)conn->SetReadDeadline(std::nullopt);
  {
    // Every server's own answer, before duplicates go: the search tells a
    // NAT that keeps one port from one that maps each destination apart.
    MutexLock lock(mu_);
    stunObservations_ = found;
  }
  return {deduplicateEndpoints(found), Ok()};
}

}  // namespace orbelune::engine
