#include "testing/turn_client.h"

#include "platform/stun/attributes.h"
#include "platform/stun/channel_data.h"

namespace orbelune::testing {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::UDPAddr;
namespace stun = platform::stun;

const platform::Error& ErrTurnTimeout() {
  static const platform::Error& e = platform::Error::Fixed("testing: no TURN answer in time");
  return e;
}

TurnClient::TurnClient(std::shared_ptr<platform::PacketConn> conn, UDPAddr server, std::string username,
                       std::string password)
    : conn_(std::move(conn)),
      server_(server),
      username_(std::move(username)),
      password_(std::move(password)),
      buf_(65536) {}

bool TurnClient::keepRelayed(std::span<const uint8_t> datagram) {
  if (stun::IsChannelData(datagram)) {
    auto cd = stun::DecodeChannelData(datagram, stun::kMaxLegacyChannel);
    if (!cd) return false;
    relayed_.push_back(TurnReceived{cd->channel, {}, {cd->data.begin(), cd->data.end()}});
    return true;
  }
  auto m = stun::Message::Decode(datagram);
  if (!m || m->Type() != stun::MessageType{stun::Method::kData, stun::Class::kIndication}) return false;
  auto peer = stun::GetXorAddress(*m, stun::kAttrXorPeerAddress);
  auto data = stun::Require(*m, stun::kAttrData);
  if (!peer || !data) return false;
  relayed_.push_back(TurnReceived{std::nullopt, *peer, {data->begin(), data->end()}});
  return true;
}

void TurnClient::learnChallenge(const TurnResponse& r) {
  if (r.code != 401 && r.code != 438) return;
  const stun::Message m = r.Message();
  auto text = [&m](uint16_t type) -> std::string {
    auto v = stun::Require(m, type);
    return v ? std::string(v->begin(), v->end()) : std::string();
  };
  if (m.Has(stun::kAttrRealm)) realm_ = text(stun::kAttrRealm);
  if (m.Has(stun::kAttrNonce)) nonce_ = text(stun::kAttrNonce);
}

Result<stun::TransactionID> TurnClient::Post(stun::Method method, const Fill& fill, const CallOptions& options) {
  auto id = options.id ? Result<stun::TransactionID>(*options.id) : stun::NewTransactionID();
  if (!id) return Fail(id.error());
  std::vector<uint8_t> out(stun::kMaxMessageSize);
  stun::Builder b(out, stun::MessageType{method, stun::Class::kRequest}, *id);
  if (fill) fill(b);
  if (options.authenticate) {
    b.AddText(stun::kAttrUsername, username_);
    b.AddText(stun::kAttrRealm, realm_);
    b.AddText(stun::kAttrNonce, nonce_);
    b.AddIntegrity(options.key ? *options.key : stun::MakeLongTermKey(username_, realm_, password_));
  }
  if (options.fingerprint) b.AddFingerprint();
  auto request = b.Finish();
  if (!request) return Fail(request.error());
  if (auto st = conn_->WriteTo(*request, server_); !st) return Fail(st.error());
  return *id;
}

Result<TurnResponse> TurnClient::Await(const stun::TransactionID& id, std::chrono::milliseconds timeout) {
  const auto deadline = platform::MonoClock::now() + timeout;
  if (auto st = conn_->SetReadDeadline(deadline); !st) return Fail(st.error());
  Result<TurnResponse> result = Fail(ErrTurnTimeout());
  for (;;) {
    auto rd = conn_->ReadFrom(buf_);
    if (!rd) {
      if (!platform::Is(rd.error(), platform::ErrReadTimeout())) result = Fail(rd.error());
      break;
    }
    const std::span<const uint8_t> datagram(buf_.data(), rd->n);
    if (rd->source != server_ || keepRelayed(datagram)) continue;
    auto m = stun::Message::Decode(datagram);
    if (!m || m->ID() != id) continue;
    TurnResponse r{{datagram.begin(), datagram.end()}, m->Type(), 0};
    if (auto ec = stun::Get(*m, stun::kAttrErrorCode, stun::DecodeErrorCode)) r.code = ec->code;
    learnChallenge(r);
    result = std::move(r);
    break;
  }
  (void)conn_->SetReadDeadline(std::nullopt);
  return result;
}

Result<TurnResponse> TurnClient::Call(stun::Method method, const Fill& fill, const CallOptions& options) {
  auto id = Post(method, fill, options);
  if (!id) return Fail(id.error());
  return Await(*id, options.timeout);
}

namespace {

void requestUDP(stun::Builder& b) { b.AddRequestedTransport(stun::kProtocolUDP); }

}  // namespace

Status TurnClient::Challenge() {
  auto r = Call(stun::Method::kAllocate, requestUDP, CallOptions{}.withoutAuth());
  if (!r) return Fail(r.error());
  if (r->code != 401 || nonce_.empty()) return Fail("testing: expected a 401 challenge, got " + std::to_string(r->code));
  return platform::Ok();
}

Result<UDPAddr> TurnClient::Allocate(const Fill& extra) {
  if (nonce_.empty()) {
    if (auto st = Challenge(); !st) return Fail(st.error());
  }
  auto r = Call(stun::Method::kAllocate, [&](stun::Builder& b) {
    requestUDP(b);
    if (extra) extra(b);
  });
  if (!r) return Fail(r.error());
  if (!r->isSuccess()) return Fail("testing: Allocate failed with " + std::to_string(r->code));
  return stun::GetXorAddress(r->Message(), stun::kAttrXorRelayedAddress);
}

Result<TurnResponse> TurnClient::Refresh(uint32_t lifetimeSeconds) {
  return Call(stun::Method::kRefresh, [&](stun::Builder& b) { b.AddUint32(stun::kAttrLifetime, lifetimeSeconds); });
}

Result<TurnResponse> TurnClient::CreatePermission(const UDPAddr& peer) {
  return Call(stun::Method::kCreatePermission,
              [&](stun::Builder& b) { b.AddXorAddress(stun::kAttrXorPeerAddress, peer); });
}

Result<TurnResponse> TurnClient::ChannelBind(uint16_t channel, const UDPAddr& peer) {
  return Call(stun::Method::kChannelBind, [&](stun::Builder& b) {
    b.AddChannelNumber(channel);
    b.AddXorAddress(stun::kAttrXorPeerAddress, peer);
  });
}

Status TurnClient::SendIndication(const UDPAddr& peer, std::span<const uint8_t> data) {
  auto id = stun::NewTransactionID();
  if (!id) return Fail(id.error());
  std::vector<uint8_t> out(stun::kMaxMessageSize);
  stun::Builder b(out, stun::MessageType{stun::Method::kSend, stun::Class::kIndication}, *id);
  b.AddXorAddress(stun::kAttrXorPeerAddress, peer);
  b.Add(stun::kAttrData, data);
  auto msg = b.Finish();
  if (!msg) return Fail(msg.error());
  return conn_->WriteTo(*msg, server_);
}

Status TurnClient::SendChannelData(uint16_t channel, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(stun::kChannelDataHeaderSize + data.size());
  stun::WriteChannelDataHeader(out, channel, static_cast<uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + stun::kChannelDataHeaderSize);
  return conn_->WriteTo(out, server_);
}

Result<TurnReceived> TurnClient::Receive(std::chrono::milliseconds timeout) {
  if (relayed_.empty()) {
    if (auto st = conn_->SetReadDeadline(platform::MonoClock::now() + timeout); !st) return Fail(st.error());
    while (relayed_.empty()) {
      auto rd = conn_->ReadFrom(buf_);
      if (!rd) break;
      if (rd->source == server_) keepRelayed(std::span<const uint8_t>(buf_.data(), rd->n));
    }
    (void)conn_->SetReadDeadline(std::nullopt);
  }
  if (relayed_.empty()) return Fail(ErrTurnTimeout());
  TurnReceived r = std::move(relayed_.front());
  relayed_.pop_front();
  return r;
}

}  // namespace orbelune::testing
