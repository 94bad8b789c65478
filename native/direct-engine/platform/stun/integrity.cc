#include "platform/stun/integrity.h"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <zlib.h>

#include <algorithm>

#include "platform/constant_time.h"

namespace orbelune::platform::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;

void md5Update(md5_ctx& ctx, std::string_view text) {
  md5_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
}

}  // namespace

LongTermKey MakeLongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5Update(ctx, username);
  md5Update(ctx, ":");
  md5Update(ctx, realm);
  md5Update(ctx, ":");
  md5Update(ctx, password);
  LongTermKey key;
  md5_digest(&ctx, key.size(), key.data());
  return key;
}

IntegrityValue ComputeIntegrity(std::span<const uint8_t> message, size_t integrityAt,
                                std::span<const uint8_t> key) {
  // The header with the length the message would have if it ended right
  // after MESSAGE-INTEGRITY; the rest is hashed as it stands.
  std::array<uint8_t, kHeaderSize> header;
  std::copy_n(message.begin(), kHeaderSize, header.begin());
  WriteU16(header, 2, static_cast<uint16_t>(integrityAt - kHeaderSize + kAttributeHeaderSize + kMessageIntegritySize));

  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), key.data());
  hmac_sha1_update(&ctx, header.size(), header.data());
  hmac_sha1_update(&ctx, integrityAt - kHeaderSize, message.data() + kHeaderSize);
  IntegrityValue out;
  hmac_sha1_digest(&ctx, out.size(), out.data());
  return out;
}

bool CheckIntegrity(const Message& m, std::span<const uint8_t> key) {
  const auto at = m.IntegrityOffset();
  if (!at) return false;
  const IntegrityValue want = ComputeIntegrity(m.Raw(), *at, key);
  return ConstantTimeEqual(want, m.Raw().subspan(*at + kAttributeHeaderSize, kMessageIntegritySize));
}

uint32_t ComputeFingerprint(std::span<const uint8_t> bytes) {
  // zlib takes a 32-bit length; STUN messages are far shorter.
  const auto crc = crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<uint32_t>(crc) ^ kFingerprintXor;
}

}  // namespace orbelune::platform::stun
