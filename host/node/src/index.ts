export { DirectEngine, DirectSession, ENGINE_GATE, MIN_TTL_MS, SIGNAL_MARGIN_MS } from './engine.js';
export type {
  EngineEvents, EngineExit, LoopbackRelay, RemoteSignalResult, SessionEvents, SessionState, SpawnOptions,
  StartOptions,
} from './engine.js';
export { DirectEngineError } from './errors.js';
export type { DirectEngineErrorCode } from './errors.js';
export { ENGINE_PACKAGES, ENGINE_PATH_VARIABLE, resolveEngine } from './resolve.js';
export type { ResolveOptions } from './resolve.js';
export { DescriptorError, decodeSignal, encodeDescriptor } from './descriptor.js';
export type { Descriptor, DescriptorState, Endpoint, EndpointType, MappingProtocol } from './descriptor.js';
export { parseEvent } from './events.js';
export {
  DESCRIPTOR_TYPE, ENGINE_NAME, EXTENSIONS, Extension, Member, MessageType, POLICY, Reason, State, Status,
} from './protocol.js';
export type { ExtensionName } from './protocol.js';
export type {
  EngineEvent, EngineStatus, HelloAckEvent, LoopbackCredentials, LoopbackIceEvent, PeerStatus, PeerStatusEvent,
  SignalEvent, StatusEvent,
} from './events.js';
export {
  checkStartFields, helloCommand, remoteSignalCommand, retireCommand, startCommand, statusRequestCommand,
} from './commands.js';
export type { Platform, StartFields } from './commands.js';
export { readdressRemoteCandidate, readdressRemoteDescription, rtcConfiguration, turnUrl } from './webrtc.js';
export type { CandidateInit, RelayConfiguration, RelayIceServer } from './webrtc.js';
export { DirectCall, RENEW_ATTEMPTS, RENEW_MARGIN_MS } from './renewal.js';
export type { CallEvents, CallOptions, CallStartOptions, CallState, RenewalCause } from './renewal.js';
export { RelayWiring, isOverRelay, peerRelayCandidate, selectedLocalCandidate } from './webrtc.js';
export type { PeerConnectionLike, SelectedLocalCandidate } from './webrtc.js';
export { GATHER_LIMIT_MS, STUN_SENDS_MS, STUN_WAIT_MS, formatNetcheck, netcheck, parseSTUNURL } from './netcheck.js';
export type { IPv6Check, NetcheckOptions, NetcheckReport, StunAnswer } from './netcheck.js';
export {
  MAX_SEQUENTIAL_STEP, judgeDescriptorMapping, judgeObservedMapping, judgeRoute, profileFromDescriptor,
  profileFromEndpoints, reachOf, sideProfile,
} from './verdict.js';
export type {
  JudgeOptions, Mapping, MappingJudgement, Observation, Reach, Route, RouteVerdict, SideKind, SideProfile,
} from './verdict.js';
