#include "testing/stun_responder.h"

#include <array>

#include "platform/stun/builder.h"
#include "platform/stun/message.h"

namespace orbelune::testing {

using platform::MutexLock;
using platform::Result;
using platform::UDPAddr;
namespace stun = platform::stun;

namespace {

std::vector<uint8_t> bindingResponse(stun::Class cls, const stun::TransactionID& id, const UDPAddr* mapped) {
  std::array<uint8_t, 256> buf{};
  stun::Builder b(buf, stun::MessageType{stun::Method::kBinding, cls}, id);
  if (cls == stun::Class::kErrorResponse) b.AddErrorCode(400, "Bad Request");
  if (mapped != nullptr) b.AddXorAddress(stun::kAttrXorMappedAddress, *mapped);
  auto out = b.Finish();
  if (!out) return {};
  return {out->begin(), out->end()};
}

std::vector<uint8_t> reply(STUNReply kind, const stun::TransactionID& id, const UDPAddr& mapped) {
  using stun::Class;
  switch (kind) {
    case STUNReply::kErrorResponse:
      return bindingResponse(Class::kErrorResponse, id, nullptr);
    case STUNReply::kNoMappedAddress:
      return bindingResponse(Class::kSuccessResponse, id, nullptr);
    case STUNReply::kWrongTransaction: {
      stun::TransactionID other = id;
      other[0] ^= 0xff;
      return bindingResponse(Class::kSuccessResponse, other, &mapped);
    }
    default:
      break;
  }
  std::vector<uint8_t> ok = bindingResponse(Class::kSuccessResponse, id, &mapped);
  switch (kind) {
    case STUNReply::kShort:
      ok.resize(stun::kHeaderSize - 1);
      break;
    case STUNReply::kBadCookie:
      ok[4] ^= 0xff;
      break;
    case STUNReply::kBadLength:
      stun::WriteU16(ok, 2, static_cast<uint16_t>(stun::ReadU16(ok, 2) + 4));
      break;
    default:
      break;
  }
  return ok;
}

}  // namespace

Result<std::unique_ptr<STUNResponder>> STUNResponder::Start(STUNResponderOptions options) {
  std::unique_ptr<STUNResponder> r(new STUNResponder());
  const auto family =
      options.listen.ip.Is4() ? platform::BindFamily::kIPv4 : platform::BindFamily::kIPv6Only;
  auto main = platform::BindUDP(options.listen, family);
  if (!main) return platform::Fail(main.error());
  auto other = platform::BindUDP(UDPAddr{options.listen.ip, 0}, family);
  if (!other) return platform::Fail(other.error());
  r->options_ = std::move(options);
  r->main_ = std::move(*main);
  r->other_ = std::move(*other);
  r->reader_ = std::thread([raw = r.get()] { raw->serve(); });
  return r;
}

STUNResponder::~STUNResponder() {
  // Closing wakes the blocked read, and the reader ends.
  (void)main_->Close();
  if (reader_.joinable()) reader_.join();
  (void)other_->Close();
}

int STUNResponder::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void STUNResponder::serve() {
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    auto got = main_->ReadFrom(buf);
    if (!got) return;  // closed
    auto request = stun::Message::Decode(std::span<const uint8_t>(buf.data(), got->n));
    if (!request || request->Type() != stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}) continue;
    {
      MutexLock lock(mu_);
      ++requests_;
    }
    const UDPAddr mapped = options_.mapped.value_or(got->source);
    for (STUNReply kind : options_.replies) {
      auto& sock = kind == STUNReply::kFromOtherSocket ? *other_ : *main_;
      (void)sock.WriteTo(reply(kind, request->ID(), mapped), got->source);
    }
  }
}

}  // namespace orbelune::testing
