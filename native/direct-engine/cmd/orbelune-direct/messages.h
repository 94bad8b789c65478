// The control messages: strict parsing of one command line, the value rules
// shared by every command, the envelope and hello checks, and the builders of
// the events the engine writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/orbelune-direct/version.h"
#include "platform/error.h"
#include "platform/json_writer.h"
#include "wire/protocol.h"
#include "wire/strict_object.h"

namespace orbelune::cmd {

// The protocol's words (message types, member names, statuses, reasons)
// live in one header; the control channel names them unqualified.
using namespace ::orbelune::protocol;

// One decoded control line: each member by its unescaped name, with the raw
// JSON text of its value. Values are decoded only when a handler reads them,
// with the wire layer's typed decoders.
using LineMessage = wire::RawFields;

// Reads one line as exactly one JSON object with unique, non-empty member
// names, followed by nothing but JSON white space: the wire layer's strict
// object reader with its errors, the member set left to each handler.
platform::Result<LineMessage> parseObject(std::string_view line);

// True when the message has exactly these members, no more and no fewer,
// besides any of the `optional` ones.
bool exactKeys(const LineMessage& msg, std::initializer_list<std::string_view> names,
               std::initializer_list<std::string_view> optional = {});

// The raw text of a member, or the empty string when it is absent.
std::string_view rawValue(const LineMessage& msg, std::string_view name);

// A string member decoded by the wire layer's rules; "" when it is absent,
// null or not a JSON string (no rule of a command accepts the empty string).
std::string stringMember(const LineMessage& msg, std::string_view name);

// Readers of raw values for those that read events back (the wire
// layer's decoders with their errors dropped).
// The decoded string; "" when the value is absent, null or not a JSON string.
std::string stringValue(std::string_view raw);

// A JSON integer literal of the target's range (no fraction, no exponent, no
// sign for the unsigned one). An absent value is not ok; null is 0, which
// every caller then refuses.
std::optional<int64_t> intValue(std::string_view raw);
std::optional<uint64_t> uint64Value(std::string_view raw);

// The control token: 32-96 bytes of A-Z a-z 0-9 _ -. Identifiers and
// capabilities follow the descriptor's rules (wire::validIdentifier,
// wire::decodeCapability).
bool validToken(std::string_view s);

// "v" is the integer 1 and "token" is the control token (which must itself be
// a valid token). Nothing else is looked at: each handler checks its members.
bool validEnvelope(const LineMessage& msg, std::string_view token);

// The first line: exactly "v", "type", "token", "platform", "engine" and
// "policy", with v 1, the hello type, a valid token, platform "android" or
// "desktop", this engine's name and the direct-only policy.
bool validateHello(const LineMessage& msg);

// Event builders. Each returns the event without its "token", which emit adds.
// Members are written in ascending byte order of their names; an absent
// reason is written as null.
platform::json::Object helloAckEvent();
platform::json::Object statusEvent(std::string_view status, const std::optional<std::string>& reason);
platform::json::Object peerStatusEvent(std::string_view peerID, uint64_t generation, std::string_view status,
                                       const std::optional<std::string>& reason);
// `signal` is the local descriptor as an object whose members (and those of
// each endpoint in it) are in name order.
platform::json::Object peerSignalEvent(std::string_view peerID, uint64_t generation, platform::json::Value signal);
// The endpoints are encoded objects that keep their own member order.
platform::json::Object peerICEEvent(std::string_view peerID, uint64_t generation,
                                    platform::json::Value selectedRemoteEndpoint,
                                    platform::json::Value credentials,
                                    platform::json::Value advertisedLocalEndpoint);
// The loopback relay's credentials as the "credentials" member.
platform::json::Value credentialsObject(std::string_view address, uint16_t port, std::string_view username,
                                        std::string_view password, int64_t expiresAt);

}  // namespace orbelune::cmd
