// The JSON form of an endpoint: members in field order, "mappingProtocol"
// only when set; strict decoding for endpoints received from a peer.
#include <array>

#include "wire/endpoint.h"
#include "wire/json_writer.h"
#include "wire/protocol.h"
#include "wire/strict_object.h"

namespace orbelune::wire {

using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kKeyType = protocol::kMemberType;
constexpr std::string_view kKeyAddress = protocol::kMemberAddress;
constexpr std::string_view kKeyPort = protocol::kMemberPort;
constexpr std::string_view kKeyTransport = protocol::kMemberTransport;
constexpr std::string_view kKeyMappingProtocol = protocol::kMemberMappingProtocol;

// The members an endpoint object may carry; a compile-time table, so it is
// complete before first use and never written.
constexpr std::array<std::string_view, 5> kEndpointKeys = {kKeyType, kKeyAddress, kKeyPort, kKeyTransport,
                                                           kKeyMappingProtocol};

}  // namespace

Result<std::string> Endpoint::MarshalJSON() const {
  OrderedObjectWriter w;
  w.addString(kKeyType, Type)
      .addString(kKeyAddress, Address)
      .addUint(kKeyPort, Port)
      .addString(kKeyTransport, Transport);
  if (!MappingProtocol.empty()) w.addString(kKeyMappingProtocol, MappingProtocol);
  return std::move(w).finish();
}

Status Endpoint::UnmarshalJSON(std::string_view json) {
  auto fields = objectFields(json, kEndpointKeys);
  if (!fields) return platform::Fail(fields.error());
  Endpoint ep;
  if (auto st = decodeRequired(*fields, kKeyType, ep.Type); !st) return st;
  if (auto st = decodeRequired(*fields, kKeyAddress, ep.Address); !st) return st;
  if (auto st = decodeRequired(*fields, kKeyPort, ep.Port); !st) return st;
  if (auto st = decodeRequired(*fields, kKeyTransport, ep.Transport); !st) return st;
  if (auto st = decodeOptional(*fields, kKeyMappingProtocol, ep.MappingProtocol); !st) return st;
  if (auto st = ep.validate(); !st) return st;
  // Only a fully valid endpoint replaces the target.
  *this = std::move(ep);
  return Ok();
}

}  // namespace orbelune::wire
