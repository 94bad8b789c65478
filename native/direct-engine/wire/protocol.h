// The words of the control protocol and of the descriptor, spelled once: the
// message types, every member name of commands, events, descriptors and
// endpoints, the fixed values of the hello, the statuses and the failure
// reasons the host sees. Every reader and writer of these texts names them
// from here.
#pragma once

#include <string_view>

namespace orbelune::protocol {

// Message types: commands from the host ...
inline constexpr std::string_view kHelloType = "direct-shell-hello-v1";
inline constexpr std::string_view kAckType = "native-direct-ack-v1";
inline constexpr std::string_view kStartType = "native-direct-start-v1";
inline constexpr std::string_view kRetireType = "native-direct-retire-v1";
inline constexpr std::string_view kRemoteSignalType = "native-direct-remote-signal-v1";
inline constexpr std::string_view kStatusRequestType = "native-direct-status-request-v1";
// ... and events to the host.
inline constexpr std::string_view kHelloAckType = "direct-shell-hello-ack-v1";
inline constexpr std::string_view kStatusType = "native-direct-status-v1";
inline constexpr std::string_view kPeerStatusType = "native-direct-peer-status-v1";
inline constexpr std::string_view kSignalType = "native-direct-signal-v1";
inline constexpr std::string_view kLoopbackICEType = "native-direct-loopback-ice-v1";

// Member names. Those shared by several records ("v", "type", "generation",
// "expiresAt", ...) are one constant each.
inline constexpr std::string_view kMemberVersion = "v";
inline constexpr std::string_view kMemberType = "type";
inline constexpr std::string_view kMemberToken = "token";
inline constexpr std::string_view kMemberPlatform = "platform";
inline constexpr std::string_view kMemberEngine = "engine";
inline constexpr std::string_view kMemberPolicy = "policy";
inline constexpr std::string_view kMemberEngineVersion = "version";
inline constexpr std::string_view kMemberState = "state";
inline constexpr std::string_view kMemberFrom = "from";
inline constexpr std::string_view kMemberTo = "to";
inline constexpr std::string_view kMemberFromIncarnationID = "fromIncarnationId";
inline constexpr std::string_view kMemberToIncarnationID = "toIncarnationId";
inline constexpr std::string_view kMemberAttemptToken = "attemptToken";
inline constexpr std::string_view kMemberGeneration = "generation";
inline constexpr std::string_view kMemberExpiresAt = "expiresAt";
inline constexpr std::string_view kMemberEventID = "eventId";
inline constexpr std::string_view kMemberCapability = "capability";
inline constexpr std::string_view kMemberEndpoints = "endpoints";
inline constexpr std::string_view kMemberStunURLs = "stunUrls";
// Of the start command, optional: the extensions this session takes part in.
inline constexpr std::string_view kMemberExtensions = "extensions";
// The only extension: the port-spray search through NATs that map every
// destination apart. A host names it only when the peer's host runs an
// engine that speaks it too.
inline constexpr std::string_view kExtensionPortSpray = "port-spray";
inline constexpr std::string_view kMemberPeerID = "peerId";
inline constexpr std::string_view kMemberSignal = "signal";
inline constexpr std::string_view kMemberStatus = "status";
inline constexpr std::string_view kMemberReason = "reason";
inline constexpr std::string_view kMemberSelectedRemoteEndpoint = "selectedRemoteEndpoint";
inline constexpr std::string_view kMemberCredentials = "credentials";
inline constexpr std::string_view kMemberAdvertisedLocalEndpoint = "advertisedLocalEndpoint";
// Of an endpoint ("type" and "port" are shared) and of the credentials.
inline constexpr std::string_view kMemberAddress = "address";
inline constexpr std::string_view kMemberPort = "port";
inline constexpr std::string_view kMemberTransport = "transport";
inline constexpr std::string_view kMemberMappingProtocol = "mappingProtocol";
inline constexpr std::string_view kMemberUsername = "username";
inline constexpr std::string_view kMemberPassword = "password";

// What the hello must name, and what the acknowledgement tells.
inline constexpr std::string_view kEngineName = "orbelune-native-direct";
inline constexpr std::string_view kPolicy = "direct-only";
inline constexpr std::string_view kPlatformAndroid = "android";
inline constexpr std::string_view kPlatformDesktop = "desktop";

// Statuses of the status events.
inline constexpr std::string_view kStatusAttested = "attested";
inline constexpr std::string_view kStatusProbing = "probing";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusUnavailable = "unavailable";

// Failure reasons that come with "unavailable".
inline constexpr std::string_view kReasonDescriptorExpired = "descriptor-expired";
inline constexpr std::string_view kReasonProbeRejected = "probe-rejected";
inline constexpr std::string_view kReasonDirectUnavailable = "direct-unavailable";
inline constexpr std::string_view kReasonAdapterUnavailable = "adapter-unavailable";
inline constexpr std::string_view kReasonGenerationRetired = "generation-retired";

}  // namespace orbelune::protocol
