// The descriptor that two engines exchange through their hosts, read as
// strictly as the receiving engine reads it. A descriptor that the engine
// would refuse must never reach it: the refusal would end the engine.
import { endpointKey, isGlobalV6, isPublicIPv4, isUnicast, parseIP } from './address.js';
import {
  DESCRIPTOR_BOUND,
  MAX_DESCRIPTOR_ENDPOINTS,
  MAX_ENDPOINT_ADDRESS_BYTES,
  canonicalCapability,
  isBeyondExpiryHorizon,
  isExpired,
  utf8Length,
  validCapability,
  validID,
} from './rules.js';
import { DESCRIPTOR_TYPE, Member as M, State } from './protocol.js';

export type EndpointType = 'host' | 'srflx' | 'port-map' | 'global-v6';
export type MappingProtocol = 'pcp' | 'nat-pmp' | 'upnp-igd';
export type DescriptorState = (typeof State)[keyof typeof State];

/** One transport candidate of a peer. */
export interface Endpoint {
  type: EndpointType;
  address: string;
  port: number;
  transport: 'udp';
  /** Only on "port-map" endpoints. */
  mappingProtocol?: MappingProtocol;
}

/** The signalling record an engine publishes for its peer. */
export interface Descriptor {
  v: 1;
  type: typeof DESCRIPTOR_TYPE;
  state: DescriptorState;
  from: string;
  to: string;
  fromIncarnationId: string;
  toIncarnationId: string;
  attemptToken: string;
  generation: number;
  expiresAt: number;
  eventId: string;
  capability: string;
  /** Absent in a "retire" descriptor. */
  endpoints?: Endpoint[];
}

/** A descriptor, or an endpoint in it, that the engine would refuse. */
export class DescriptorError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DescriptorError';
  }
}

function fail(message: string): never {
  throw new DescriptorError(`native-direct: ${message}`);
}

const DESCRIPTOR_KEYS = new Set<string>([
  M.v, M.type, M.state, M.from, M.to, M.fromIncarnationId, M.toIncarnationId, M.attemptToken, M.generation,
  M.expiresAt, M.eventId, M.capability, M.endpoints,
]);
const ENDPOINT_KEYS = new Set<string>([M.type, M.address, M.port, M.transport, M.mappingProtocol]);
const ENDPOINT_TYPES = new Set(['host', 'srflx', 'port-map', 'global-v6']);
const MAPPING_PROTOCOLS = new Set(['', 'pcp', 'nat-pmp', 'upnp-igd']);
const STATES = new Set<string>(Object.values(State));

type Fields = Record<string, unknown>;

/** The members of one object, refusing members outside the allowed set. */
function objectFields(value: unknown, allowed: Set<string>): Fields {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) fail('object required');
  for (const key of Object.keys(value)) {
    if (!allowed.has(key)) fail(`unknown field: ${key}`);
  }
  return value as Fields;
}

// Typed members, as the engine decodes them: null leaves the zero value,
// which the rules then refuse wherever it matters.
function stringField(fields: Fields, key: string, required: boolean): string {
  if (!(key in fields)) {
    if (required) fail(`missing field ${key}`);
    return '';
  }
  const value = fields[key];
  if (value === null) return '';
  if (typeof value !== 'string') fail(`invalid field ${key}: not a string`);
  return value;
}

function integerField(fields: Fields, key: string, min: number, max: number): number {
  if (!(key in fields)) fail(`missing field ${key}`);
  const value = fields[key];
  if (value === null) return 0;
  // Beyond 2^53 a JavaScript number no longer holds the integer that was sent.
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < min || value > max) {
    fail(`invalid field ${key}: not an integer in range`);
  }
  return value;
}

/** The twelve endpoint rules, in the engine's order. */
export function validateEndpoint(ep: { type: string; address: string; port: number; transport: string;
  mappingProtocol?: string | undefined }): void {
  const protocol = ep.mappingProtocol ?? '';
  if (ep.transport !== 'udp') fail('transport must be udp');
  if (ep.port === 0) fail('endpoint port is zero');
  const bytes = utf8Length(ep.address);
  if (bytes === 0 || bytes > MAX_ENDPOINT_ADDRESS_BYTES) fail('endpoint address is bounded');
  const ip = parseIP(ep.address);
  if (ip === null || !isUnicast(ip)) fail('endpoint address is not a unicast IP');
  if (!ENDPOINT_TYPES.has(ep.type)) fail('unsupported endpoint type');
  if (ep.type === 'global-v6' && !isGlobalV6(ip)) fail('global-v6 candidate must be a public 2000::/3 address');
  if (ep.type === 'srflx' && !isPublicIPv4(ip)) fail('srflx candidate must be a public IPv4 address');
  if (ep.type === 'port-map' && !isPublicIPv4(ip) && !isGlobalV6(ip)) {
    fail('port-map candidate must be a public address');
  }
  if (ep.type === 'host' && isGlobalV6(ip)) fail('public IPv6 host must be global-v6');
  if (!MAPPING_PROTOCOLS.has(protocol)) fail('unsupported mapping protocol');
  if (ep.type === 'port-map') {
    if (protocol === '') fail('port-map endpoint needs mapping protocol');
  } else if (protocol !== '') {
    fail('mapping protocol on non-mapped endpoint');
  }
}

function decodeEndpoint(value: unknown): Endpoint {
  const fields = objectFields(value, ENDPOINT_KEYS);
  const type = stringField(fields, M.type, true);
  const address = stringField(fields, M.address, true);
  const port = integerField(fields, M.port, 0, 65535);
  const transport = stringField(fields, M.transport, true);
  const mappingProtocol = stringField(fields, M.mappingProtocol, false);
  validateEndpoint({ type, address, port, transport, mappingProtocol });
  const ep: Endpoint = { type: type as EndpointType, address, port, transport: 'udp' };
  if (mappingProtocol !== '') ep.mappingProtocol = mappingProtocol as MappingProtocol;
  return ep;
}

function decodeEndpoints(fields: Fields): Endpoint[] {
  if (!(M.endpoints in fields)) fail(`missing field ${M.endpoints}`);
  const value = fields[M.endpoints];
  if (value === null) return [];
  if (!Array.isArray(value)) fail('invalid field endpoints: not an array');
  const out: Endpoint[] = [];
  for (const element of value) {
    try {
      out.push(decodeEndpoint(element));
    } catch (err) {
      if (err instanceof DescriptorError) fail(`invalid field endpoints: ${err.message}`);
      throw err;
    }
  }
  return out;
}

/** A list's bound, then each endpoint's rules, then no two with one key. */
export function validateEndpoints(endpoints: readonly Endpoint[]): void {
  if (endpoints.length === 0 || endpoints.length > MAX_DESCRIPTOR_ENDPOINTS) fail('endpoint count is bounded');
  const seen = new Set<string>();
  for (const ep of endpoints) {
    validateEndpoint(ep);
    const key = endpointKey(ep.address, ep.port);
    if (seen.has(key)) fail('duplicate endpoint');
    seen.add(key);
  }
}

/** The descriptor rules, in the engine's order, for a received signal. */
function validateDescriptor(d: Descriptor, nowMs: number): void {
  if (d.v !== 1) fail('unsupported protocol version');
  if (d.type !== DESCRIPTOR_TYPE) fail('unexpected signal type');
  if (!STATES.has(d.state)) fail('unsupported signal state');
  if (d.generation === 0) fail('generation must be positive');
  if (isExpired(d.expiresAt, nowMs)) fail('descriptor expired');
  if (isBeyondExpiryHorizon(d.expiresAt, nowMs)) fail('descriptor expiry exceeds 120 seconds');
  for (const id of [d.from, d.to, d.fromIncarnationId, d.toIncarnationId, d.attemptToken, d.eventId]) {
    if (!validID(id)) fail('signal identity field is invalid');
  }
  if (d.capability.length !== 43) fail('capability encoding has wrong length');
  if (!validCapability(d.capability) || !canonicalCapability(d.capability)) fail('invalid capability');
  const endpoints = d.endpoints ?? [];
  if (d.state === State.retire) {
    if (endpoints.length > 0) fail('retire signal must not carry endpoints');
    return;
  }
  if (d.state === State.probeSelected && endpoints.length !== 2) {
    fail('probe-selected signal needs local and remote endpoints');
  }
  validateEndpoints(endpoints);
}

/**
 * Reads a descriptor received from the peer (its JSON text, or the object
 * that text parses to) by the engine's rules at the time nowMs. Throws a
 * DescriptorError naming the first rule broken.
 */
export function decodeSignal(input: unknown, nowMs: number): Descriptor {
  let value = input;
  if (typeof input === 'string') {
    const bytes = utf8Length(input);
    if (bytes === 0 || bytes > DESCRIPTOR_BOUND) fail('descriptor exceeds 16 KiB');
    try {
      value = JSON.parse(input);
    } catch (err) {
      fail(`malformed object: ${(err as Error).message}`);
    }
  }
  const fields = objectFields(value, DESCRIPTOR_KEYS);
  const d: Descriptor = {
    v: integerField(fields, M.v, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER) as 1,
    type: stringField(fields, M.type, true) as Descriptor['type'],
    state: stringField(fields, M.state, true) as DescriptorState,
    from: stringField(fields, M.from, true),
    to: stringField(fields, M.to, true),
    fromIncarnationId: stringField(fields, M.fromIncarnationId, true),
    toIncarnationId: stringField(fields, M.toIncarnationId, true),
    attemptToken: stringField(fields, M.attemptToken, true),
    eventId: stringField(fields, M.eventId, true),
    capability: stringField(fields, M.capability, true),
    generation: integerField(fields, M.generation, 0, Number.MAX_SAFE_INTEGER),
    expiresAt: integerField(fields, M.expiresAt, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
  };
  if (d.state === State.retire) {
    // A retire names no endpoints at all, not even an empty list or null.
    if (M.endpoints in fields) fail('retire signal must omit endpoints');
  } else {
    d.endpoints = decodeEndpoints(fields);
  }
  validateDescriptor(d, nowMs);
  if (utf8Length(encodeDescriptor(d)) > DESCRIPTOR_BOUND) fail('descriptor exceeds 16 KiB');
  return d;
}

/**
 * A descriptor as an object whose members stand in the engine's order, with
 * "endpoints" left out when empty: what the kit hands to its engine, whatever
 * spelling the peer's host used.
 */
export function descriptorObject(d: Descriptor): Record<string, unknown> {
  const ordered: Record<string, unknown> = {
    [M.v]: d.v, [M.type]: d.type, [M.state]: d.state, [M.from]: d.from, [M.to]: d.to,
    [M.fromIncarnationId]: d.fromIncarnationId, [M.toIncarnationId]: d.toIncarnationId,
    [M.attemptToken]: d.attemptToken, [M.generation]: d.generation, [M.expiresAt]: d.expiresAt,
    [M.eventId]: d.eventId, [M.capability]: d.capability,
  };
  if (d.endpoints !== undefined && d.endpoints.length > 0) {
    ordered[M.endpoints] = d.endpoints.map((ep) => {
      const out: Record<string, unknown> = {
        [M.type]: ep.type, [M.address]: ep.address, [M.port]: ep.port, [M.transport]: ep.transport,
      };
      if (ep.mappingProtocol) out[M.mappingProtocol] = ep.mappingProtocol;
      return out;
    });
  }
  return ordered;
}

/** The compact JSON text of a descriptor. */
export function encodeDescriptor(d: Descriptor): string {
  return JSON.stringify(descriptorObject(d));
}
