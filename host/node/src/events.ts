// Events that the engine writes on its standard output, one JSON object a
// line, each carrying the control token of the hello.
import type { Descriptor, Endpoint } from './descriptor.js';
import { DirectEngineError } from './errors.js';
import { Member as M, MessageType, PROTOCOL_VERSION, State, Status } from './protocol.js';

export type EngineStatus = (typeof Status)[keyof typeof Status];
export type PeerStatus = Exclude<EngineStatus, typeof Status.attested>;

/**
 * Reasons that come with "unavailable": "descriptor-expired",
 * "probe-rejected", "direct-unavailable", "adapter-unavailable",
 * "generation-retired".
 */
export type Reason = string;

export interface HelloAckEvent {
  type: typeof MessageType.helloAck;
  engine: string;
  policy: string;
  version: string;
}

/** The engine-wide status; "attested" answers a status request. */
export interface StatusEvent {
  type: typeof MessageType.status;
  status: EngineStatus;
  reason: Reason | null;
}

export interface PeerStatusEvent {
  type: typeof MessageType.peerStatus;
  peerId: string;
  generation: number;
  status: PeerStatus;
  reason: Reason | null;
}

/** A descriptor for the host to carry to the peer's host. */
export interface SignalEvent {
  type: typeof MessageType.signal;
  peerId: string;
  generation: number;
  signal: Descriptor;
}

/** How the host's stack reaches the loopback TURN server of one route. */
export interface LoopbackCredentials {
  address: string;
  port: number;
  username: string;
  password: string;
  /** Unix time in milliseconds; the relay ends then at the latest. */
  expiresAt: number;
}

export interface LoopbackIceEvent {
  type: typeof MessageType.loopbackIce;
  peerId: string;
  generation: number;
  credentials: LoopbackCredentials;
  /** The relayed address the TURN server reports: where the peer's engine sees this side. */
  advertisedLocalEndpoint: Endpoint;
  /** The one peer address the relay sends to and accepts from. */
  selectedRemoteEndpoint: Endpoint;
}

export type EngineEvent = HelloAckEvent | StatusEvent | PeerStatusEvent | SignalEvent | LoopbackIceEvent;

function protocol(message: string): never {
  throw new DirectEngineError('protocol', `engine output: ${message}`);
}

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function str(o: Obj, key: string): string {
  const v = o[key];
  if (typeof v !== 'string') protocol(`"${key}" is not a string`);
  return v;
}

function int(o: Obj, key: string): number {
  const v = o[key];
  if (typeof v !== 'number' || !Number.isSafeInteger(v)) protocol(`"${key}" is not an integer`);
  return v;
}

function reason(o: Obj): string | null {
  const v = o[M.reason];
  if (v !== null && typeof v !== 'string') protocol(`"${M.reason}" is neither a string nor null`);
  return v;
}

function oneOf<T extends string>(o: Obj, key: string, values: readonly T[]): T {
  const v = str(o, key);
  if (!(values as readonly string[]).includes(v)) protocol(`"${key}" has the unknown value ${JSON.stringify(v)}`);
  return v as T;
}

function endpoint(o: Obj, key: string): Endpoint {
  const e = o[key];
  if (!isObject(e)) protocol(`"${key}" is not an endpoint`);
  str(e, M.type);
  str(e, M.address);
  int(e, M.port);
  str(e, M.transport);
  return e as unknown as Endpoint;
}

function descriptor(o: Obj): Descriptor {
  const d = o[M.signal];
  if (!isObject(d)) protocol(`"${M.signal}" is not an object`);
  oneOf(d, M.state, Object.values(State));
  for (const key of [M.from, M.to, M.fromIncarnationId, M.toIncarnationId, M.attemptToken, M.eventId, M.capability]) {
    str(d, key);
  }
  int(d, M.generation);
  int(d, M.expiresAt);
  return d as unknown as Descriptor;
}

const PEER_STATUSES = [Status.probing, Status.connected, Status.unavailable] as const;
const ENGINE_STATUSES = [Status.attested, ...PEER_STATUSES] as const;

/**
 * One output line as a typed event. Throws a DirectEngineError with the code
 * "protocol" for a line that is not one of the engine's events or that
 * carries another token.
 */
export function parseEvent(text: string, token: string): EngineEvent {
  let o: unknown;
  try {
    o = JSON.parse(text);
  } catch {
    protocol(`not JSON: ${JSON.stringify(text.slice(0, 200))}`);
  }
  if (!isObject(o)) protocol('not a JSON object');
  if (o[M.v] !== PROTOCOL_VERSION) protocol(`"${M.v}" is not ${PROTOCOL_VERSION}`);
  if (o[M.token] !== token) protocol('the token differs from the hello');
  const type = str(o, M.type);
  switch (type) {
    case MessageType.helloAck:
      return { type, engine: str(o, M.engine), policy: str(o, M.policy), version: str(o, M.version) };
    case MessageType.status:
      return { type, status: oneOf(o, M.status, ENGINE_STATUSES), reason: reason(o) };
    case MessageType.peerStatus:
      return {
        type, peerId: str(o, M.peerId), generation: int(o, M.generation),
        status: oneOf(o, M.status, PEER_STATUSES), reason: reason(o),
      };
    case MessageType.signal:
      return { type, peerId: str(o, M.peerId), generation: int(o, M.generation), signal: descriptor(o) };
    case MessageType.loopbackIce: {
      const c = o[M.credentials];
      if (!isObject(c)) protocol(`"${M.credentials}" is not an object`);
      return {
        type, peerId: str(o, M.peerId), generation: int(o, M.generation),
        credentials: {
          address: str(c, M.address), port: int(c, M.port), username: str(c, M.username),
          password: str(c, M.password), expiresAt: int(c, M.expiresAt),
        },
        advertisedLocalEndpoint: endpoint(o, M.advertisedLocalEndpoint),
        selectedRemoteEndpoint: endpoint(o, M.selectedRemoteEndpoint),
      };
    }
    default:
      return protocol(`unknown event type ${JSON.stringify(type)}`);
  }
}
