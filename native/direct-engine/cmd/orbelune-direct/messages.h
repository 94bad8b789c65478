// The control messages: strict parsing of one command line, the value rules
// shared by every command, the envelope and hello checks, and the builders of
// the events the engine writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/orbelune-direct/version.h"
#include "platform/error.h"
#include "platform/json.h"

namespace orbelune::cmd {

// Message types.
inline constexpr std::string_view kHelloType = "direct-shell-hello-v1";
inline constexpr std::string_view kHelloAckType = "direct-shell-hello-ack-v1";
inline constexpr std::string_view kAckType = "native-direct-ack-v1";
inline constexpr std::string_view kStartType = "native-direct-start-v1";
inline constexpr std::string_view kRetireType = "native-direct-retire-v1";
inline constexpr std::string_view kRemoteSignalType = "native-direct-remote-signal-v1";
inline constexpr std::string_view kStatusRequestType = "native-direct-status-request-v1";
inline constexpr std::string_view kStatusType = "native-direct-status-v1";
inline constexpr std::string_view kPeerStatusType = "native-direct-peer-status-v1";
inline constexpr std::string_view kSignalType = "native-direct-signal-v1";
inline constexpr std::string_view kLoopbackICEType = "native-direct-loopback-ice-v1";

// What the hello must name, and what the acknowledgement tells (beside
// kEngineVersion, generated from the build's project version).
inline constexpr std::string_view kEngineName = "orbelune-native-direct";
inline constexpr std::string_view kPolicy = "direct-only";
inline constexpr std::string_view kPlatformAndroid = "android";
inline constexpr std::string_view kPlatformDesktop = "desktop";

// Statuses of the status events.
inline constexpr std::string_view kStatusAttested = "attested";
inline constexpr std::string_view kStatusProbing = "probing";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusUnavailable = "unavailable";

// One decoded control line: member name (unescaped) to the raw JSON text of
// its value. Values are decoded only when a handler reads them.
using lineMessage = std::map<std::string, std::string, std::less<>>;

// Fixed errors of parseObject. Tokenizer errors inside a member name or value
// are returned as the tokenizer gave them.
const platform::Error& ErrMessageBound();      // "message bound"
const platform::Error& ErrObjectRequired();    // "object required"
const platform::Error& ErrStringKeyRequired(); // "string key required"
const platform::Error& ErrDuplicateField();    // "duplicate field"
const platform::Error& ErrObjectNotClosed();   // "object not closed"
const platform::Error& ErrTrailingJSON();      // "trailing JSON"

// Parses one line (1 to 16384 bytes) as exactly one JSON object with unique,
// non-empty member names, followed by nothing but JSON white space.
platform::Result<lineMessage> parseObject(std::string_view line);

// True when the message has exactly these members, no more and no fewer.
bool exactKeys(const lineMessage& msg, std::initializer_list<std::string_view> names);

// The raw text of a member, or the empty string when it is absent.
std::string_view rawValue(const lineMessage& msg, std::string_view name);

// The decoded string; "" when the value is absent, null or not a JSON string.
std::string stringValue(std::string_view raw);

// A JSON integer literal of the target's range (no fraction, no exponent, no
// sign for the unsigned one). An absent value is not ok; null is 0, which
// every caller then refuses.
std::optional<int64_t> intValue(std::string_view raw);
std::optional<uint64_t> uint64Value(std::string_view raw);

// Value rules. Every allowed character is ASCII, so a byte of 0x80 or above
// never passes.
bool validToken(std::string_view s);       // 32-96 bytes of A-Z a-z 0-9 _ -
bool validID(std::string_view s);          // 1-128 bytes of 0x21-0x7E
bool validCapability(std::string_view s);  // exactly 43 bytes of A-Z a-z 0-9 _ -

// "v" is the integer 1 and "token" is the control token (which must itself be
// a valid token). Nothing else is looked at: each handler checks its members.
bool validEnvelope(const lineMessage& msg, std::string_view token);

// The first line: exactly "v", "type", "token", "platform", "engine" and
// "policy", with v 1, the hello type, a valid token, platform "android" or
// "desktop", this engine's name and the direct-only policy.
bool validateHello(const lineMessage& msg);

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
