#include "wire/descriptor.h"

#include "wire/capability.h"
#include "wire/expiry.h"

namespace orbelune::wire {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

const Error& ErrUnsupportedVersion() {
  static const Error& e = Error::Fixed("native-direct: unsupported protocol version");
  return e;
}
const Error& ErrUnexpectedSignalType() {
  static const Error& e = Error::Fixed("native-direct: unexpected signal type");
  return e;
}
const Error& ErrUnsupportedSignalState() {
  static const Error& e = Error::Fixed("native-direct: unsupported signal state");
  return e;
}
const Error& ErrGenerationNotPositive() {
  static const Error& e = Error::Fixed("native-direct: generation must be positive");
  return e;
}
const Error& ErrDescriptorExpired() {
  static const Error& e = Error::Fixed("native-direct: descriptor expired");
  return e;
}
const Error& ErrDescriptorExpiryTooFar() {
  static const Error& e = Error::Fixed("native-direct: descriptor expiry exceeds 120 seconds");
  return e;
}
const Error& ErrInvalidIdentity() {
  static const Error& e = Error::Fixed("native-direct: signal identity field is invalid");
  return e;
}
const Error& ErrRetireCarriesEndpoints() {
  static const Error& e = Error::Fixed("native-direct: retire signal must not carry endpoints");
  return e;
}
const Error& ErrProbeSelectedEndpoints() {
  static const Error& e = Error::Fixed("native-direct: probe-selected signal needs local and remote endpoints");
  return e;
}
const Error& ErrDescriptorSize() {
  static const Error& e = Error::Fixed("native-direct: descriptor exceeds 16 KiB");
  return e;
}
const Error& ErrRetireMustOmitEndpoints() {
  static const Error& e = Error::Fixed("native-direct: retire signal must omit endpoints");
  return e;
}

bool validIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Status Descriptor::validate(int64_t nowMillis, bool requireType) const {
  if (Version != kDescriptorVersion) return Fail(ErrUnsupportedVersion());
  if (requireType && Type != kSignalType) return Fail(ErrUnexpectedSignalType());
  if (State != kStateDescriptor && State != kStateProbeSelected && State != kStateRetire) {
    return Fail(ErrUnsupportedSignalState());
  }
  if (Generation == 0) return Fail(ErrGenerationNotPositive());
  if (isExpired(ExpiresAt, nowMillis)) return Fail(ErrDescriptorExpired());
  if (isBeyondExpiryHorizon(ExpiresAt, nowMillis)) return Fail(ErrDescriptorExpiryTooFar());
  for (const std::string* id : {&From, &To, &FromIncarnationID, &ToIncarnationID, &AttemptToken, &EventID}) {
    if (!validIdentifier(*id)) return Fail(ErrInvalidIdentity());
  }
  if (auto cap = decodeCapability(Capability); !cap) return Fail(cap.error());
  if (State == kStateRetire) {
    if (!Endpoints.empty()) return Fail(ErrRetireCarriesEndpoints());
    return Ok();
  }
  // The selected local endpoint first, the selected remote endpoint second.
  if (State == kStateProbeSelected && Endpoints.size() != 2) return Fail(ErrProbeSelectedEndpoints());
  return validateEndpoints(Endpoints);
}

}  // namespace orbelune::wire
