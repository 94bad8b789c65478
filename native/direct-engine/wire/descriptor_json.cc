// The JSON form of a descriptor: compact, members in field order, bounded at
// 16384 bytes; and its strict decoding.
#include <array>

#include "wire/descriptor.h"
#include "wire/json_writer.h"
#include "wire/protocol.h"
#include "wire/strict_object.h"

namespace orbelune::wire {

using namespace ::orbelune::protocol;

using platform::Fail;
using platform::Result;

namespace {

// The members a descriptor may carry; a compile-time table, so it is complete
// before first use and never written.
constexpr std::array<std::string_view, 13> kDescriptorKeys = {
    kMemberVersion, kMemberType, kMemberState, kMemberFrom, kMemberTo,
    kMemberFromIncarnationID, kMemberToIncarnationID, kMemberAttemptToken, kMemberGeneration, kMemberExpiresAt,
    kMemberEventID, kMemberCapability, kMemberEndpoints,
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
  w.addInt(kMemberVersion, d.Version)
      .addString(kMemberType, d.Type)
      .addString(kMemberState, d.State)
      .addString(kMemberFrom, d.From)
      .addString(kMemberTo, d.To)
      .addString(kMemberFromIncarnationID, d.FromIncarnationID)
      .addString(kMemberToIncarnationID, d.ToIncarnationID)
      .addString(kMemberAttemptToken, d.AttemptToken)
      .addUint(kMemberGeneration, d.Generation)
      .addInt(kMemberExpiresAt, d.ExpiresAt)
      .addString(kMemberEventID, d.EventID)
      .addString(kMemberCapability, d.Capability);
  if (!d.Endpoints.empty()) {
    auto endpoints = marshalEndpoints(d.Endpoints);
    if (!endpoints) return Fail(endpoints.error());
    w.addRaw(kMemberEndpoints, *endpoints);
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
  if (auto st = decodeRequired(*fields, kMemberVersion, d.Version); !st) return Fail(st.error());
  // The sending side leaves the type to the envelope; a present value must
  // still be a string.
  auto typeSt = requireType ? decodeRequired(*fields, kMemberType, d.Type) : decodeOptional(*fields, kMemberType, d.Type);
  if (!typeSt) return Fail(typeSt.error());
  if (auto st = decodeRequired(*fields, kMemberState, d.State); !st) return Fail(st.error());
  for (auto [key, target] : {std::pair{kMemberFrom, &d.From}, std::pair{kMemberTo, &d.To},
                             std::pair{kMemberFromIncarnationID, &d.FromIncarnationID},
                             std::pair{kMemberToIncarnationID, &d.ToIncarnationID},
                             std::pair{kMemberAttemptToken, &d.AttemptToken}, std::pair{kMemberEventID, &d.EventID},
                             std::pair{kMemberCapability, &d.Capability}}) {
    if (auto st = decodeRequired(*fields, key, *target); !st) return Fail(st.error());
  }
  if (auto st = decodeRequired(*fields, kMemberGeneration, d.Generation); !st) return Fail(st.error());
  if (auto st = decodeRequired(*fields, kMemberExpiresAt, d.ExpiresAt); !st) return Fail(st.error());
  if (d.State == kStateRetire) {
    // A retire names no endpoints at all, not even an empty list or null.
    if (fields->find(kMemberEndpoints) != nullptr) return Fail(ErrRetireMustOmitEndpoints());
  } else if (auto st = decodeRequired(*fields, kMemberEndpoints, d.Endpoints); !st) {
    return Fail(st.error());
  }
  if (auto st = d.validate(nowMillis, requireType); !st) return Fail(st.error());
  return d;
}

}  // namespace orbelune::wire
