// The JSON form of an endpoint: members in field order, "mappingProtocol"
// only when set; strict decoding for endpoints received from a peer.
#include <array>

#include "wire/endpoint.h"
#include "wire/json_writer.h"
#include "wire/protocol.h"
#include "wire/strict_object.h"

namespace orbelune::wire {

using namespace ::orbelune::protocol;

using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// The members an endpoint object may carry; a compile-time table, so it is
// complete before first use and never written.
constexpr std::array<std::string_view, 5> kEndpointKeys = {kMemberType, kMemberAddress, kMemberPort, kMemberTransport,
                                                           kMemberMappingProtocol};

}  // namespace

Result<std::string> Endpoint::MarshalJSON() const {
  OrderedObjectWriter w;
  w.addString(kMemberType, Type)
      .addString(kMemberAddress, Address)
      .addUint(kMemberPort, Port)
      .addString(kMemberTransport, Transport);
  if (!MappingProtocol.empty()) w.addString(kMemberMappingProtocol, MappingProtocol);
  return std::move(w).finish();
}

Status Endpoint::UnmarshalJSON(std::string_view json) {
  auto fields = objectFields(json, kEndpointKeys);
  if (!fields) return platform::Fail(fields.error());
  Endpoint ep;
  if (auto st = decodeRequired(*fields, kMemberType, ep.Type); !st) return st;
  if (auto st = decodeRequired(*fields, kMemberAddress, ep.Address); !st) return st;
  if (auto st = decodeRequired(*fields, kMemberPort, ep.Port); !st) return st;
  if (auto st = decodeRequired(*fields, kMemberTransport, ep.Transport); !st) return st;
  if (auto st = decodeOptional(*fields, kMemberMappingProtocol, ep.MappingProtocol); !st) return st;
  if (auto st = ep.validate(); !st) return st;
  // Only a fully valid endpoint replaces the target.
  *this = std::move(ep);
  return Ok();
}

}  // namespace orbelune::wire
