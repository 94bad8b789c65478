// The engine's value rules and bounds. The engine reads commands strictly and
// ends at the first one it cannot accept, so the kit applies the same rules,
// on the same bytes, before anything is written.

/** Longest line the engine reads, its line feed included. */
export const LINE_BOUND = 16384;
/** Longest descriptor text, on encoding and on decoding. */
export const DESCRIPTOR_BOUND = 16384;
/** Sessions the engine keeps registered at once. */
export const MAX_SESSIONS = 6;
/** No expiry may lie further ahead than this. */
export const MAX_EXPIRY_AHEAD_MS = 120_000;
export const MAX_STUN_URLS = 4;
export const MAX_DESCRIPTOR_ENDPOINTS = 16;
export const MAX_ENDPOINT_ADDRESS_BYTES = 64;

const TOKEN_CHARS = /^[A-Za-z0-9_-]*$/;
const PRINTABLE_ASCII = /^[\x21-\x7e]*$/;
// A surrogate half without its partner: JSON.stringify writes it as a \u
// escape that the engine's reader refuses.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

export function utf8Length(text: string): number {
  return Buffer.byteLength(text, 'utf8');
}

/** Text that survives JSON encoding unchanged in meaning. */
export function isWellFormed(text: string): boolean {
  return !LONE_SURROGATE.test(text);
}

/** The control token: 32 to 96 characters of A-Z, a-z, 0-9, "_" and "-". */
export function validToken(text: string): boolean {
  return text.length >= 32 && text.length <= 96 && TOKEN_CHARS.test(text);
}

/** Identifiers: 1 to 128 bytes of printable ASCII without the space. */
export function validID(text: string): boolean {
  return text.length >= 1 && text.length <= 128 && PRINTABLE_ASCII.test(text);
}

/** The form of a capability: 43 characters of the base64url alphabet. */
export function validCapability(text: string): boolean {
  return text.length === 43 && TOKEN_CHARS.test(text);
}

/**
 * A capability the engine takes: the canonical unpadded base64url text of
 * exactly 32 bytes (unused low bits of the last character zero).
 */
export function canonicalCapability(text: string): boolean {
  if (!validCapability(text)) return false;
  const bytes = Buffer.from(text, 'base64url');
  return bytes.length === 32 && bytes.toString('base64url') === text;
}

/**
 * A STUN server URL: "stun:" in lower case and a host with an optional port,
 * 6 to 256 bytes, without a user part, path, query, fragment, backslash or
 * white space.
 */
export function validSTUNURL(url: string): boolean {
  const bytes = utf8Length(url);
  if (bytes < 6 || bytes > 256 || !url.startsWith('stun:')) return false;
  const rest = url.slice(5);
  return rest.length > 0 && !/[/?#@\\ \t\r\n]/.test(rest) && isWellFormed(url);
}

/** Generations are unsigned and never 0; JavaScript numbers carry them exactly up to 2^53-1. */
export function validGeneration(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 1;
}

/** "Expired" means not later than the current millisecond. */
export function isExpired(expiresAt: number, nowMs: number): boolean {
  return expiresAt <= nowMs;
}

export function isBeyondExpiryHorizon(expiresAt: number, nowMs: number): boolean {
  return expiresAt - nowMs > MAX_EXPIRY_AHEAD_MS;
}
