// The JSON form of a descriptor: compact, members in field order, bounded at
// 16384 bytes; and its strict decoding.
#include <array>

#include "wire/descriptor.h"
#include "wire/json_writer.h"
#include "wire/protocol.h"
#include "wire/strict_object.h"

namespace orbelune::wire {

using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kKeyVersion = protocol::kMemberVersion;
constexpr std::string_view kKeyType = protocol::kMemberType;
constexpr std::string_view kKeyState = protocol::kMemberState;
constexpr std::string_view kKeyFrom = protocol::kMemberFrom;
constexpr std::string_view kKeyTo = protocol::kMemberTo;
constexpr std::string_view kKeyFromIncarnationID = protocol::kMemberFromIncarnationID;
constexpr std::string_view kKeyToIncarnationID = protocol::kMemberToIncarnationID;
constexpr std::string_view kKeyAttemptToken = protocol::kMemberAttemptToken;
constexpr std::string_view kKeyGeneration = protocol::kMemberGeneration;
constexpr std::string_view kKeyExpiresAt = protocol::kMemberExpiresAt;
constexpr std::string_view kKeyEventID = protocol::kMemberEventID;
constexpr std::string_view kKeyCapability = protocol::kMemberCapability;
constexpr std::string_view kKeyEndpoints = protocol::kMemberEndpoints;

// The members a descriptor may carry; a compile-time table, so it is complete
// before first use and never written.
constexpr std::array<std::string_view, 13> kDescriptorKeys = {
    kKeyVersion,      kKeyType,       kKeyState,     kKeyFrom,     kKeyTo,
    kKeyFromIncarnationID, kKeyToIncarnationID, kKeyAttemptToken, kKeyGeneration,
    kKeyExpiresAt,    kKeyEventID,    kKeyCapability, kKeyEndpoints,
};

Result<std::string> marshalEndpoints(const std::vector<Endpoint>& endpoints) {
  std::string out = "[";
  for (const Endpoint& ep : endpoints) {
    auto text = ep.MarshalJSON();
    if (!text) return Fail(text.error());
    if (out.size() > 1) out.push_back(',');
    out.append(*text);
  }
  out.push_back(']');
  return out;
}

}  // namespace

Result<std::string> marshalBounded(const Descriptor& d) {
  OrderedObjectWriter w;
  w.addInt(kKeyVersion, d.Version)
      .addString(kKeyType, d.Type)
      .addString(kKeyState, d.State)
      .addString(kKeyFrom, d.From)
      .addString(kKeyTo, d.To)
      .addString(kKeyFromIncarnationID, d.FromIncarnationID)
      .addString(kKeyToIncarnationID, d.ToIncarnationID)
      .addString(kKeyAttemptToken, d.AttemptToken)
      .addUint(kKeyGeneration, d.Generation)
      .addInt(kKeyExpiresAt, d.ExpiresAt)
      .addString(kKeyEventID, d.EventID)
      .addString(kKeyCapability, d.Capability);
  if (!d.Endpoints.empty()) {
    auto endpoints = marshalEndpoints(d.Endpoints);
    if (!endpoints) return Fail(endpoints.error());
    w.addRaw(kKeyEndpoints, *endpoints);
  }
  auto text = std::move(w).finish();
  if (!text) return Fail(text.error());
  if (text->size() > kMaxDescriptorBytes) return Fail(ErrDescriptorSize());
  return text;
}

Result<std::string> MarshalDescriptor(int64_t nowMillis, const Descriptor& d) {
  if (auto st = d.validate(nowMillis, false); !st) return Fail(st.error());
  return marshalBounded(d);
}

Result<Descriptor> decodeDescriptor(std::string_view json, int64_t nowMillis, bool requireType) {
  // Bounded before any parsing, so an oversized input costs nothing.
  if (json.empty() || json.size() > kMaxDescriptorBytes) return Fail(ErrDescriptorSize());
  // The whole object is read first: an unknown or repeated member anywhere is
  // reported before a missing or mistyped one.
  auto fields = objectFields(json, kDescriptorKeys);
  if (!fields) return Fail(fields.error());

  Descriptor d;
  if (auto st = decodeRequired(*fields, kKeyVersion, d.Version); !st) return Fail(st.error());
  // The sending side leaves the type to the envelope; a present value must
  // still be a string.
  auto typeSt = requireType ? decodeRequired(*fields, kKeyType, d.Type) : decodeOptional(*fields, kKeyType, d.Type);
  if (!typeSt) return Fail(typeSt.error());
  if (auto st = decodeRequired(*fields, kKeyState, d.State); !st) return Fail(st.error());
  for (auto [key, target] : {std::pair{kKeyFrom, &d.From}, std::pair{kKeyTo, &d.To},
                             std::pair{kKeyFromIncarnationID, &d.FromIncarnationID},
                             std::pair{kKeyToIncarnationID, &d.ToIncarnationID},
                             std::pair{kKeyAttemptToken, &d.AttemptToken}, std::pair{kKeyEventID, &d.EventID},
                             std::pair{kKeyCapability, &d.Capability}}) {
    if (auto st = decodeRequired(*fields, key, *target); !st) return Fail(st.error());
  }
  if (auto st = decodeRequired(*fields, kKeyGeneration, d.Generation); !st) return Fail(st.error());
  if (auto st = decodeRequired(*fields, kKeyExpiresAt, d.ExpiresAt); !st) return Fail(st.error());
  if (d.State == kStateRetire) {
    // A retire names no endpoints at all, not even an empty list or null.
    if (fields->find(kKeyEndpoints) != nullptr) return Fail(ErrRetireMustOmitEndpoints());
  } else if (auto st = decodeRequired(*fields, kKeyEndpoints, d.Endpoints); !st) {
    return Fail(st.error());
  }
  if (auto st = d.validate(nowMillis, requireType); !st) return Fail(st.error());
  return d;
}

}  // namespace orbelune::wire
