#include "wire/probe.h"

#include <algorithm>
#include <string_view>

#include "platform/random.h"
#include "wire/expiry.h"

namespace orbelune::wire {

using platform::Error;
using platform::Fail;
using platform::Result;

const Error& ErrCapabilitySize() {
  static const Error& e = Error::Fixed("native-direct: capability must be 256 bits");
  return e;
}
const Error& ErrInvalidProbeKind() {
  static const Error& e = Error::Fixed("native-direct: invalid probe kind");
  return e;
}
const Error& ErrInvalidProbeGenerationOrExpiry() {
  static const Error& e = Error::Fixed("native-direct: invalid probe generation or expiry");
  return e;
}
const Error& ErrOversizedProbe() {
  static const Error& e = Error::Fixed("native-direct: oversized probe");
  return e;
}
const Error& ErrMalformedProbe() {
  static const Error& e = Error::Fixed("native-direct: malformed probe");
  return e;
}
const Error& ErrStaleOrOverlongProbe() {
  static const Error& e = Error::Fixed("native-direct: stale or overlong probe");
  return e;
}
const Error& ErrEmptyCapability() {
  static const Error& e = Error::Fixed("native-direct: empty capability");
  return e;
}
const Error& ErrEmptyNonce() {
  static const Error& e = Error::Fixed("native-direct: empty nonce");
  return e;
}

namespace {

constexpr std::string_view kMagic = "OBDP";
constexpr uint8_t kVersion = 1;
constexpr uint8_t kMaxIndex = 15;
// Datagrams above this are refused before their shape is looked at.
constexpr size_t kMaxProbeDatagram = 128;

// Field offsets.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffKind = 5;
constexpr size_t kOffLocalIndex = 6;
constexpr size_t kOffRemoteIndex = 7;
constexpr size_t kOffGeneration = 8;
constexpr size_t kOffExpiresAt = 16;
constexpr size_t kOffNonce = 24;
constexpr size_t kOffCapability = 36;
static_assert(kOffCapability + kCapabilitySize == kProbeSize);

void putUint64(std::span<uint8_t, kProbeSize> buf, size_t off, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) buf[off + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t getUint64(std::span<const uint8_t, kProbeSize> buf, size_t off) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | buf[off + i];
  return v;
}

bool isAllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool validKind(uint8_t kind) { return kind == kProbeRequest || kind == kProbeReply; }

}  // namespace

Result<Probe> newProbe(uint8_t kind, uint64_t generation, int64_t expiresAtMillis,
                       std::span<const uint8_t> capability) {
  if (capability.size() != kCapabilitySize) return Fail(ErrCapabilitySize());
  Probe p;
  if (auto st = platform::RandomBytes(p.Nonce); !st) return Fail(st.error());
  std::copy(capability.begin(), capability.end(), p.Capability.begin());
  p.Kind = kind;
  p.Generation = generation;
  p.ExpiresAt = expiresAtMillis;
  return p;
}

Result<std::array<uint8_t, kProbeSize>> Probe::MarshalBinary(int64_t nowMillis) const {
  if (!validKind(Kind)) return Fail(ErrInvalidProbeKind());
  if (Generation == 0 || isExpired(ExpiresAt, nowMillis) || LocalIndex > kMaxIndex ||
      RemoteIndex > kMaxIndex) {
    return Fail(ErrInvalidProbeGenerationOrExpiry());
  }
  std::array<uint8_t, kProbeSize> buf{};
  std::copy(kMagic.begin(), kMagic.end(), buf.begin() + kOffMagic);
  buf[kOffVersion] = kVersion;
  buf[kOffKind] = Kind;
  buf[kOffLocalIndex] = LocalIndex;
  buf[kOffRemoteIndex] = RemoteIndex;
  putUint64(buf, kOffGeneration, Generation);
  putUint64(buf, kOffExpiresAt, static_cast<uint64_t>(ExpiresAt));
  std::copy(Nonce.begin(), Nonce.end(), buf.begin() + kOffNonce);
  std::copy(Capability.begin(), Capability.end(), buf.begin() + kOffCapability);
  return buf;
}

Result<Probe> DecodeProbe(std::span<const uint8_t> datagram, int64_t nowMillis) {
  if (datagram.size() > kMaxProbeDatagram) return Fail(ErrOversizedProbe());
  if (datagram.size() != kProbeSize ||
      !std::equal(kMagic.begin(), kMagic.end(), datagram.begin() + kOffMagic) ||
      datagram[kOffVersion] != kVersion) {
    return Fail(ErrMalformedProbe());
  }
  const std::span<const uint8_t, kProbeSize> buf = datagram.first<kProbeSize>();
  if (!validKind(buf[kOffKind])) return Fail(ErrInvalidProbeKind());

  Probe p;
  p.Kind = buf[kOffKind];
  p.LocalIndex = buf[kOffLocalIndex];
  p.RemoteIndex = buf[kOffRemoteIndex];
  p.Generation = getUint64(buf, kOffGeneration);
  p.ExpiresAt = static_cast<int64_t>(getUint64(buf, kOffExpiresAt));
  if (p.Generation == 0 || p.LocalIndex > kMaxIndex || p.RemoteIndex > kMaxIndex ||
      isExpired(p.ExpiresAt, nowMillis) || isBeyondExpiryHorizon(p.ExpiresAt, nowMillis)) {
    return Fail(ErrStaleOrOverlongProbe());
  }
  const auto capability = buf.subspan<kOffCapability, kCapabilitySize>();
  const auto nonce = buf.subspan<kOffNonce, kProbeNonceSize>();
  if (isAllZero(capability)) return Fail(ErrEmptyCapability());
  if (isAllZero(nonce)) return Fail(ErrEmptyNonce());
  std::copy(nonce.begin(), nonce.end(), p.Nonce.begin());
  std::copy(capability.begin(), capability.end(), p.Capability.begin());
  return p;
}

}  // namespace orbelune::wire
