#include "platform/turn/nonce.h"

#include <nettle/hmac.h>

#include "platform/constant_time.h"
#include "platform/random.h"

namespace orbelune::platform::turn {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kExpiryDigits = 16;

uint64_t millisOf(MonoTime t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<Millis>(t.time_since_epoch()).count());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<NonceSource> NonceSource::New(MonoClock::duration lifetime) {
  NonceSource s;
  if (auto st = RandomBytes(s.secret_); !st) return Fail(st.error());
  s.lifetime_ = lifetime;
  return s;
}

std::array<uint8_t, 12> NonceSource::mac(uint64_t expiry, const UDPAddr& client) const {
  // HMAC-SHA1(secret, expiry || client IP (16-byte form) || client port),
  // truncated to 96 bits.
  std::array<uint8_t, 8 + 16 + 2> msg{};
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<uint8_t>(expiry >> (56 - 8 * i));
  const auto& ip = client.ip.Bytes16();
  std::copy(ip.begin(), ip.end(), msg.begin() + 8);
  msg[24] = static_cast<uint8_t>(client.port >> 8);
  msg[25] = static_cast<uint8_t>(client.port);
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, secret_.size(), secret_.data());
  hmac_sha1_update(&ctx, msg.size(), msg.data());
  std::array<uint8_t, 12> out;
  hmac_sha1_digest(&ctx, out.size(), out.data());
  return out;
}

Nonce NonceSource::Issue(const UDPAddr& client, MonoTime now) const {
  const uint64_t expiry = millisOf(now + lifetime_);
  Nonce out;
  for (size_t i = 0; i < kExpiryDigits; ++i) out[i] = kHex[(expiry >> (60 - 4 * i)) & 0xF];
  const auto m = mac(expiry, client);
  for (size_t i = 0; i < m.size(); ++i) {
    out[kExpiryDigits + 2 * i] = kHex[m[i] >> 4];
    out[kExpiryDigits + 2 * i + 1] = kHex[m[i] & 0xF];
  }
  return out;
}

bool NonceSource::IsValid(std::string_view nonce, const UDPAddr& client, MonoTime now) const {
  if (nonce.size() != kNonceSize) return false;
  uint64_t expiry = 0;
  for (size_t i = 0; i < kExpiryDigits; ++i) {
    const int v = hexValue(nonce[i]);
    if (v < 0) return false;
    expiry = expiry << 4 | static_cast<uint64_t>(v);
  }
  std::array<uint8_t, 12> got{};
  for (size_t i = 0; i < got.size(); ++i) {
    const int hi = hexValue(nonce[kExpiryDigits + 2 * i]);
    const int lo = hexValue(nonce[kExpiryDigits + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    got[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ConstantTimeEqual(got, mac(expiry, client))) return false;
  return millisOf(now) < expiry;
}

}  // namespace orbelune::platform::turn
