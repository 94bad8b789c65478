// Command lines for the engine. Each builder checks every value by the rule
// the engine applies to it and throws instead of returning a line the engine
// would refuse: one refused line ends the engine and all of its sessions.
import { type Descriptor, descriptorObject } from './descriptor.js';
import { refuse } from './errors.js';
import { ENGINE_NAME, EXTENSIONS, Member as M, MessageType, POLICY, PROTOCOL_VERSION, State } from './protocol.js';
import {
  LINE_BOUND,
  MAX_STUN_URLS,
  canonicalCapability,
  isBeyondExpiryHorizon,
  isExpired,
  utf8Length,
  validGeneration,
  validID,
  validSTUNURL,
  validToken,
} from './rules.js';

export type Platform = 'desktop' | 'android';

/** The members of a start besides its envelope: the session's side of its first descriptor. */
export type StartFields = Pick<Descriptor, 'from' | 'to' | 'fromIncarnationId' | 'toIncarnationId' | 'attemptToken' |
  'generation' | 'expiresAt' | 'eventId' | 'capability'> & { stunUrls: readonly string[];
  extensions?: readonly string[] };

function invalid(message: string): never {
  refuse('invalid-argument', message);
}

function line(message: Record<string, unknown>): string {
  const text = JSON.stringify(message);
  if (utf8Length(text) + 1 > LINE_BOUND) invalid(`the command would exceed the engine's ${LINE_BOUND}-byte line`);
  return `${text}\n`;
}

function checkToken(token: string): void {
  if (typeof token !== 'string' || !validToken(token)) {
    invalid('control token: 32 to 96 characters of A-Z, a-z, 0-9, "_" and "-"');
  }
}

function checkID(name: string, value: unknown): void {
  if (typeof value !== 'string' || !validID(value)) {
    invalid(`${name}: 1 to 128 characters of printable ASCII without spaces, got ${JSON.stringify(value)}`);
  }
}

function checkGeneration(value: unknown): void {
  if (!validGeneration(value)) invalid(`generation: an integer from 1 to 2^53-1, got ${String(value)}`);
}

/** The first line: fixes the control token for the engine's life. */
export function helloCommand(token: string, platform: Platform): string {
  checkToken(token);
  if (platform !== 'desktop' && platform !== 'android') invalid('platform: "desktop" or "android"');
  return line({
    [M.v]: PROTOCOL_VERSION, [M.type]: MessageType.hello, [M.token]: token, [M.platform]: platform,
    [M.engine]: ENGINE_NAME, [M.policy]: POLICY,
  });
}

export function statusRequestCommand(token: string): string {
  checkToken(token);
  return line({ [M.v]: PROTOCOL_VERSION, [M.type]: MessageType.statusRequest, [M.token]: token });
}

/** Checks a start's values by the engine's rules, in the engine's order, at the time nowMs. */
export function checkStartFields(f: StartFields, nowMs: number): void {
  checkID('from (the local identifier)', f.from);
  checkID('to (the peer identifier)', f.to);
  if (f.from === f.to) invalid('the peer identifier must differ from the local one');
  checkID('fromIncarnationId (the local incarnation)', f.fromIncarnationId);
  checkID('toIncarnationId (the peer incarnation)', f.toIncarnationId);
  checkID('attemptToken', f.attemptToken);
  checkID('eventId', f.eventId);
  if (typeof f.capability !== 'string' || !canonicalCapability(f.capability)) {
    invalid('capability: 32 bytes as 43 characters of unpadded base64url');
  }
  checkGeneration(f.generation);
  if (!Number.isSafeInteger(f.expiresAt) || isExpired(f.expiresAt, nowMs) ||
      isBeyondExpiryHorizon(f.expiresAt, nowMs)) {
    invalid('expiresAt: later than now and at most 120 s ahead');
  }
  if (!Array.isArray(f.stunUrls) || f.stunUrls.length < 1 || f.stunUrls.length > MAX_STUN_URLS) {
    invalid(`stunUrls: 1 to ${MAX_STUN_URLS} STUN server URLs`);
  }
  f.stunUrls.forEach((url, i) => {
    if (typeof url !== 'string' || !validSTUNURL(url)) {
      invalid(`stunUrls: ${JSON.stringify(url)} is not "stun:host" or "stun:host:port" (6 to 256 bytes)`);
    }
    if (f.stunUrls.indexOf(url) !== i) invalid(`stunUrls: ${url} is listed twice`);
  });
  const extensions = f.extensions ?? [];
  if (!Array.isArray(extensions)) invalid(`extensions: a list of ${EXTENSIONS.join(', ')}`);
  extensions.forEach((name, i) => {
    if (!(EXTENSIONS as readonly unknown[]).includes(name)) {
      invalid(`extensions: ${JSON.stringify(name)} is not one of ${EXTENSIONS.join(', ')}`);
    }
    if (extensions.indexOf(name) !== i) invalid(`extensions: ${name} is listed twice`);
  });
}

export function startCommand(token: string, f: StartFields, nowMs: number): string {
  checkToken(token);
  checkStartFields(f, nowMs);
  return line({
    [M.v]: PROTOCOL_VERSION, [M.type]: MessageType.start, [M.token]: token, [M.state]: State.descriptor,
    [M.from]: f.from, [M.to]: f.to, [M.fromIncarnationId]: f.fromIncarnationId,
    [M.toIncarnationId]: f.toIncarnationId, [M.attemptToken]: f.attemptToken, [M.generation]: f.generation,
    [M.expiresAt]: f.expiresAt, [M.eventId]: f.eventId, [M.capability]: f.capability, [M.stunUrls]: [...f.stunUrls],
    // Without extensions the start is the one every engine reads.
    ...(f.extensions?.length ? { [M.extensions]: [...f.extensions] } : {}),
  });
}

/** Ends the session of this peer and generation; the engine ignores any other. */
export function retireCommand(token: string, peerId: string, generation: number): string {
  checkToken(token);
  checkID('peerId', peerId);
  checkGeneration(generation);
  return line({
    [M.v]: PROTOCOL_VERSION, [M.type]: MessageType.retire, [M.token]: token, [M.peerId]: peerId,
    [M.generation]: generation,
  });
}

/**
 * Hands the peer's descriptor to the engine. The descriptor must have passed
 * decodeSignal and the session checks; this only frames it.
 */
export function remoteSignalCommand(token: string, descriptor: Descriptor): string {
  checkToken(token);
  checkID('peerId', descriptor.from);
  checkGeneration(descriptor.generation);
  return line({
    [M.v]: PROTOCOL_VERSION, [M.type]: MessageType.remoteSignal, [M.token]: token, [M.peerId]: descriptor.from,
    [M.generation]: descriptor.generation, [M.signal]: descriptorObject(descriptor),
  });
}
