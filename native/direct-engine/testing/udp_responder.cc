#include "testing/udp_responder.h"

#include <gtest/gtest.h>

#include <array>

namespace orbelune::testing {

using platform::MutexLock;
using platform::Result;
using platform::UDPAddr;

Result<std::unique_ptr<UDPResponder>> UDPResponder::Start(const UDPAddr& addr, Script script) {
  std::unique_ptr<UDPResponder> r(new UDPResponder());
  r->script_ = std::move(script);
  auto main = platform::BindUDP(addr, platform::BindFamily::kIPv4);
  if (!main) return platform::Fail(main.error());
  auto other = platform::BindUDP(UDPAddr{addr.ip, static_cast<uint16_t>(addr.port + 1)}, platform::BindFamily::kIPv4);
  if (!other) return platform::Fail(other.error());
  r->main_ = std::move(*main);
  r->other_ = std::move(*other);
  r->reader_ = std::thread([raw = r.get()] { raw->serve(); });
  return r;
}

UDPResponder::~UDPResponder() {
  // Closing wakes the blocked read, and the reader ends.
  if (main_) (void)main_->Close();
  if (reader_.joinable()) reader_.join();
  if (other_) (void)other_->Close();
}

void UDPResponder::serve() {
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    auto got = main_->ReadFrom(buf);
    if (!got) {
      if (got.error() == platform::ErrReadTimeout()) continue;
      return;  // closed
    }
    std::vector<uint8_t> request(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->n));
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
    }
    for (const auto& reply : script_(request, got->source)) {
      auto& sock = reply.fromOtherPort ? *other_ : *main_;
      (void)sock.WriteTo(reply.bytes, got->source);
    }
  }
}

std::vector<std::vector<uint8_t>> UDPResponder::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::unique_ptr<UDPResponder> StartResponder(const UDPAddr& addr, UDPResponder::Script script) {
  auto r = UDPResponder::Start(addr, std::move(script));
  if (!r) {
    ADD_FAILURE() << "responder on " << addr.String() << ": " << r.error().Message();
    return nullptr;
  }
  return std::move(*r);
}

}  // namespace orbelune::testing
