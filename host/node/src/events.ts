// Events that the engine writes on its standard output, one JSON object a
// line, each carrying the control token of the hello.
import type { Descriptor, Endpoint } from './descriptor.js';
import { DirectEngineError } from './errors.js';

export type EngineStatus = 'attested' | 'probing' | 'connected' | 'unavailable';
export type PeerStatus = 'probing' | 'connected' | 'unavailable';

/**
 * Reasons that come with "unavailable": "descriptor-expired",
 * "probe-rejected", "direct-unavailable", "adapter-unavailable",
 * "generation-retired".
 */
export type Reason = string;

export interface HelloAckEvent {
  type: 'direct-shell-hello-ack-v1';
  engine: string;
  policy: string;
  version: string;
}

/** The engine-wide status; "attested" answers a status request. */
export interface StatusEvent {
  type: 'native-direct-status-v1';
  status: EngineStatus;
  reason: Reason | null;
}

export interface PeerStatusEvent {
  type: 'native-direct-peer-status-v1';
  peerId: string;
  generation: number;
  status: PeerStatus;
  reason: Reason | null;
}

/** A descriptor for the host to carry to the peer's host. */
export interface SignalEvent {
  type: 'native-direct-signal-v1';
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
  type: 'native-direct-loopback-ice-v1';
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
  const v = o['reason'];
  if (v !== null && typeof v !== 'string') protocol('"reason" is neither a string nor null');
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
  str(e, 'type');
  str(e, 'address');
  int(e, 'port');
  str(e, 'transport');
  return e as unknown as Endpoint;
}

function descriptor(o: Obj): Descriptor {
  const d = o['signal'];
  if (!isObject(d)) protocol('"signal" is not an object');
  oneOf(d, 'state', ['descriptor', 'probe-selected', 'retire']);
  for (const key of ['from', 'to', 'fromIncarnationId', 'toIncarnationId', 'attemptToken', 'eventId', 'capability']) {
    str(d, key);
  }
  int(d, 'generation');
  int(d, 'expiresAt');
  return d as unknown as Descriptor;
}

const PEER_STATUSES = ['probing', 'connected', 'unavailable'] as const;
const ENGINE_STATUSES = ['attested', ...PEER_STATUSES] as const;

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
  if (o['v'] !== 1) protocol('"v" is not 1');
  if (o['token'] !== token) protocol('the token differs from the hello');
  const type = str(o, 'type');
  switch (type) {
    case 'direct-shell-hello-ack-v1':
      return { type, engine: str(o, 'engine'), policy: str(o, 'policy'), version: str(o, 'version') };
    case 'native-direct-status-v1':
      return { type, status: oneOf(o, 'status', ENGINE_STATUSES), reason: reason(o) };
    case 'native-direct-peer-status-v1':
      return {
        type, peerId: str(o, 'peerId'), generation: int(o, 'generation'),
        status: oneOf(o, 'status', PEER_STATUSES), reason: reason(o),
      };
    case 'native-direct-signal-v1':
      return { type, peerId: str(o, 'peerId'), generation: int(o, 'generation'), signal: descriptor(o) };
    case 'native-direct-loopback-ice-v1': {
      const c = o['credentials'];
      if (!isObject(c)) protocol('"credentials" is not an object');
      return {
        type, peerId: str(o, 'peerId'), generation: int(o, 'generation'),
        credentials: {
          address: str(c, 'address'), port: int(c, 'port'), username: str(c, 'username'),
          password: str(c, 'password'), expiresAt: int(c, 'expiresAt'),
        },
        advertisedLocalEndpoint: endpoint(o, 'advertisedLocalEndpoint'),
        selectedRemoteEndpoint: endpoint(o, 'selectedRemoteEndpoint'),
      };
    }
    default:
      return protocol(`unknown event type ${JSON.stringify(type)}`);
  }
}
