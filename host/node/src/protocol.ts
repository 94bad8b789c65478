// The words of the engine's control protocol, spelled once: message types,
// member names, the fixed values of the hello, statuses and failure reasons.
// Command builders, event parsers and the descriptor codec name them from here.

/** Message types: commands to the engine and events from it. */
export const MessageType = {
  hello: 'direct-shell-hello-v1',
  ack: 'native-direct-ack-v1',
  start: 'native-direct-start-v1',
  retire: 'native-direct-retire-v1',
  remoteSignal: 'native-direct-remote-signal-v1',
  statusRequest: 'native-direct-status-request-v1',
  helloAck: 'direct-shell-hello-ack-v1',
  status: 'native-direct-status-v1',
  peerStatus: 'native-direct-peer-status-v1',
  signal: 'native-direct-signal-v1',
  loopbackIce: 'native-direct-loopback-ice-v1',
} as const;

/** The "type" of a descriptor, whatever message carries it, and its states. */
export const DESCRIPTOR_TYPE = 'native-direct-signal';
export const State = {
  descriptor: 'descriptor',
  probeSelected: 'probe-selected',
  retire: 'retire',
} as const;

/** Member names of commands, events, descriptors, endpoints and credentials. */
export const Member = {
  v: 'v',
  type: 'type',
  token: 'token',
  platform: 'platform',
  engine: 'engine',
  policy: 'policy',
  version: 'version',
  state: 'state',
  from: 'from',
  to: 'to',
  fromIncarnationId: 'fromIncarnationId',
  toIncarnationId: 'toIncarnationId',
  attemptToken: 'attemptToken',
  generation: 'generation',
  expiresAt: 'expiresAt',
  eventId: 'eventId',
  capability: 'capability',
  endpoints: 'endpoints',
  stunUrls: 'stunUrls',
  extensions: 'extensions',
  peerId: 'peerId',
  signal: 'signal',
  status: 'status',
  reason: 'reason',
  selectedRemoteEndpoint: 'selectedRemoteEndpoint',
  credentials: 'credentials',
  advertisedLocalEndpoint: 'advertisedLocalEndpoint',
  address: 'address',
  port: 'port',
  transport: 'transport',
  mappingProtocol: 'mappingProtocol',
  username: 'username',
  password: 'password',
} as const;

/** What the hello names and the acknowledgement repeats. */
export const ENGINE_NAME = 'orbelune-native-direct';
export const POLICY = 'direct-only';
export const PROTOCOL_VERSION = 1;

/** Statuses of the status events. */
export const Status = {
  attested: 'attested',
  probing: 'probing',
  connected: 'connected',
  unavailable: 'unavailable',
} as const;

/** Failure reasons that come with "unavailable". */
export const Reason = {
  descriptorExpired: 'descriptor-expired',
  probeRejected: 'probe-rejected',
  directUnavailable: 'direct-unavailable',
  adapterUnavailable: 'adapter-unavailable',
  generationRetired: 'generation-retired',
} as const;

/**
 * Extensions a start may name. "port-spray": the search through NATs that
 * map every destination to its own random port; both hosts must switch it
 * on, and a host names it only when the peer's host said it speaks it.
 */
export const Extension = { portSpray: 'port-spray' } as const;
export type ExtensionName = (typeof Extension)[keyof typeof Extension];
export const EXTENSIONS: readonly ExtensionName[] = Object.values(Extension);
