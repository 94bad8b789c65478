#include "testing/route_helper.h"

#include "platform/clock.h"
#include "platform/context.h"
#include "testing/descriptors.h"

namespace orbelune::adapter {

using platform::Fail;
using platform::UDPAddr;

namespace {

constexpr uint64_t kGeneration = 7;

platform::Result<std::shared_ptr<platform::UDPSocket>> bindEngineSocket(const ScriptedRouteOptions& o) {
  const auto family = o.bindIP.Is4() ? platform::BindFamily::kIPv4 : platform::BindFamily::kIPv6Only;
  for (int i = 0; i < 64; ++i) {
    auto s = platform::BindUDP(UDPAddr{o.bindIP, 0}, family);
    if (!s) return Fail(s.error());
    if (!o.evenPort || (*s)->LocalAddr().port % 2 == 0) return std::shared_ptr<platform::UDPSocket>(std::move(*s));
  }
  return Fail("test: no even port");
}

}  // namespace

wire::Probe ResponseTo(const ScriptedRoute& route, const wire::Probe& request) {
  wire::Probe p = request;
  p.Kind = wire::kProbeReply;
  p.Capability = testing::CapabilityOf(route.remote);
  return p;
}

wire::Probe RequestTo(const ScriptedRoute& route) {
  auto p = wire::newProbe(wire::kProbeRequest, kGeneration, route.local.ExpiresAt, testing::CapabilityOf(route.local));
  return p ? *p : wire::Probe{};
}

platform::Result<ScriptedRoute> ConnectScriptedRoute(const ScriptedRouteOptions& o) {
  ScriptedRoute r;
  auto socket = bindEngineSocket(o);
  if (!socket) return Fail(socket.error());
  r.socket = *socket;
  // The endpoint the socket's address stands for; a wildcard socket is
  // reached on loopback.
  UDPAddr self = r.socket->LocalAddr();
  if (self.ip.IsUnspecified()) self.ip = self.ip.Unmap().Is4() ? platform::IPAddr::V4Loopback() : platform::IPAddr::V6Loopback();
  std::vector<wire::Endpoint> locals{testing::HostEndpoint(self)};
  locals.insert(locals.end(), o.extraLocal.begin(), o.extraLocal.end());
  r.local = testing::MakeDescriptor(kGeneration, locals, o.localTTLMillis, "peer-e", "peer-p");
  std::shared_ptr<platform::PacketConn> conn = r.socket;
  if (o.wrapSocket) conn = o.wrapSocket(conn);
  auto e = engine::NewEngine(conn, r.local);
  if (!e) return Fail(e.error());
  r.engine = *e;
  auto peer = testing::ProbePeer::Bind();
  if (!peer) return Fail(peer.error());
  r.peer = std::move(*peer);
  r.remote = testing::MakeDescriptor(kGeneration, {testing::HostEndpoint(r.peer->Addr())}, o.remoteTTLMillis, "peer-p",
                                     "peer-e");
  if (auto st = r.engine->StartProbe(platform::UnixMillis(), r.remote); !st) return Fail(st.error());
  // Answering before the whole first burst is out would stop the burst: the
  // train sends only while the route is probing.
  r.firstRequests.resize(locals.size());
  for (size_t seen = 0; seen < locals.size();) {
    auto req = r.peer->NextProbe(wire::kProbeRequest, kTestWait);
    if (!req) return Fail(req.error());
    auto& slot = r.firstRequests.at(req->probe.LocalIndex);
    if (slot.probe.Kind != 0) continue;
    slot = *req;
    ++seen;
  }
  // A response selects the pair only once a request from its IP has shown
  // the engine's own capability, as a peer's train does.
  const testing::ReceivedProbe& first = r.firstRequests[0];
  if (auto st = r.peer->SendProbe(RequestTo(r), first.source); !st) return Fail(st.error());
  if (auto answer = r.peer->NextProbe(wire::kProbeReply, kTestWait); !answer) return Fail(answer.error());
  if (auto st = r.peer->SendProbe(ResponseTo(r, first.probe), first.source); !st) return Fail(st.error());
  auto ctx = platform::Context::WithTimeout(platform::Context::Background(), kTestWait).first;
  auto [state, st] = r.engine->WaitRoute(ctx);
  if (!st) return Fail(st.error());
  r.state = state;
  return r;
}

}  // namespace orbelune::adapter
