// A small STUN client codec (RFC 5389): the Binding request, and the
// decoding of its answer down to the address and port the server saw. The
// netcheck asks STUN servers itself, from one socket, to tell how the NAT in
// front of it maps ports: a descriptor does not say which of its
// server-reflexive ports were observed and which were predicted.
//
// Everything here reads bytes from outside: the decoder checks every length
// before it reads and fails only with a StunError.
import { randomBytes } from 'node:crypto';

/** The magic cookie of every RFC 5389 message (section 6). */
export const MAGIC_COOKIE = 0x2112a442;
export const HEADER_BYTES = 20;
export const TRANSACTION_ID_BYTES = 12;

/** Message types (method Binding, section 6 and 18.1). */
export const MessageType = {
  bindingRequest: 0x0001,
  bindingSuccess: 0x0101,
  bindingError: 0x0111,
} as const;

/** The attributes the decoder reads or knows (sections 15 and 18.2). */
export const Attribute = {
  mappedAddress: 0x0001,
  // RFC 3489 leftovers that older servers still send in responses.
  sourceAddress: 0x0004,
  changedAddress: 0x0005,
  username: 0x0006,
  messageIntegrity: 0x0008,
  errorCode: 0x0009,
  unknownAttributes: 0x000a,
  realm: 0x0014,
  nonce: 0x0015,
  xorMappedAddress: 0x0020,
  fingerprint: 0x8028,
} as const;

const KNOWN_REQUIRED = new Set<number>([
  Attribute.mappedAddress, Attribute.sourceAddress, Attribute.changedAddress, Attribute.username,
  Attribute.messageIntegrity, Attribute.errorCode, Attribute.unknownAttributes, Attribute.realm, Attribute.nonce,
  Attribute.xorMappedAddress,
]);
const FAMILY_IPV4 = 0x01;
const FAMILY_IPV6 = 0x02;
// FINGERPRINT is the CRC-32 of the message up to it, XOR this (section 15.5).
const FINGERPRINT_XOR = 0x5354554e;

/** Why a datagram is not a usable answer. */
export type StunErrorCode =
  /** Shorter than a header, or shorter or longer than its header says. */
  | 'truncated'
  /** The first two bits are not zero, or the length is not a multiple of 4. */
  | 'not-stun'
  /** No RFC 5389 magic cookie. */
  | 'no-magic-cookie'
  /** Another transaction ID than the request's. */
  | 'foreign-transaction'
  /** Not a Binding success response (an error response, a request, another method). */
  | 'not-success'
  /** An attribute that runs past the message, or a malformed address attribute. */
  | 'malformed-attribute'
  /** An attribute the client must understand and does not (section 7.3.3). */
  | 'unknown-required-attribute'
  /** A FINGERPRINT that does not match, or attributes after it. */
  | 'bad-fingerprint'
  /** Neither XOR-MAPPED-ADDRESS nor MAPPED-ADDRESS. */
  | 'no-mapped-address';

/** The only error the decoder throws. */
export class StunError extends Error {
  readonly code: StunErrorCode;

  constructor(code: StunErrorCode, message: string) {
    super(`stun: ${message}`);
    this.name = 'StunError';
    this.code = code;
  }
}

function fail(code: StunErrorCode, message: string): never {
  throw new StunError(code, message);
}

/** A transport address as the server saw it. */
export interface MappedAddress {
  family: 4 | 6;
  /** Dotted decimal, or the compressed lower-case IPv6 text (RFC 5952). */
  address: string;
  port: number;
}

export interface BindingRequest {
  bytes: Uint8Array;
  transactionId: Uint8Array;
}

/** A Binding request without attributes and with a fresh random transaction ID (section 6). */
export function bindingRequest(transactionId: Uint8Array = randomBytes(TRANSACTION_ID_BYTES)): BindingRequest {
  if (transactionId.length !== TRANSACTION_ID_BYTES) throw new RangeError('a transaction ID is 12 bytes');
  const bytes = new Uint8Array(HEADER_BYTES);
  const view = new DataView(bytes.buffer);
  view.setUint16(0, MessageType.bindingRequest);
  view.setUint16(2, 0);
  view.setUint32(4, MAGIC_COOKIE);
  bytes.set(transactionId, 8);
  return { bytes, transactionId: Uint8Array.from(transactionId) };
}

/** Whether a datagram may be STUN at all: the cheap test before decoding (section 6). */
export function isStunMessage(datagram: Uint8Array): boolean {
  if (datagram.length < HEADER_BYTES || (datagram[0]! & 0xc0) !== 0) return false;
  const view = new DataView(datagram.buffer, datagram.byteOffset, datagram.byteLength);
  return view.getUint32(4) === MAGIC_COOKIE;
}

let crcTable: Uint32Array | undefined;

function crc32(bytes: Uint8Array): number {
  if (crcTable === undefined) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (const b of bytes) crc = crcTable[(crc ^ b) & 0xff]! ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function ipv6Text(bytes: Uint8Array): string {
  const groups: number[] = [];
  for (let i = 0; i < 16; i += 2) groups.push((bytes[i]! << 8) | bytes[i + 1]!);
  // RFC 5952: the longest run of two or more zero groups becomes "::", the first of equals.
  let best = -1;
  let bestLength = 1;
  for (let i = 0; i < 8;) {
    if (groups[i] !== 0) {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && groups[j] === 0) j++;
    if (j - i > bestLength) {
      best = i;
      bestLength = j - i;
    }
    i = j;
  }
  const hex = (g: number[]): string => g.map((v) => v.toString(16)).join(':');
  if (best < 0) return hex(groups);
  return `${hex(groups.slice(0, best))}::${hex(groups.slice(best + bestLength))}`;
}

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS share a layout (sections 15.1, 15.2):
// a zero byte, the family, the port, then 4 or 16 address bytes.
function readAddress(value: Uint8Array, xor: Uint8Array | null): MappedAddress {
  if (value.length < 4) fail('malformed-attribute', 'an address attribute shorter than 4 bytes');
  const family = value[1];
  const length = family === FAMILY_IPV4 ? 4 : family === FAMILY_IPV6 ? 16 : 0;
  if (length === 0) fail('malformed-attribute', `address family ${family}`);
  if (value.length !== 4 + length) fail('malformed-attribute', `an address attribute of ${value.length} bytes`);
  let port = (value[2]! << 8) | value[3]!;
  const bytes = value.slice(4);
  if (xor !== null) {
    // The port is XORed with the cookie's upper half, the address with the
    // cookie and (IPv6) the transaction ID.
    port ^= MAGIC_COOKIE >>> 16;
    for (let i = 0; i < length; i++) bytes[i] = bytes[i]! ^ xor[i]!;
  }
  return family === FAMILY_IPV4
    ? { family: 4, address: bytes.join('.'), port }
    : { family: 6, address: ipv6Text(bytes), port };
}

/**
 * The address and port that a Binding success response reports, the answer
 * to the request with this transaction ID: XOR-MAPPED-ADDRESS, or
 * MAPPED-ADDRESS from a server that sends only that. Checks, in order, and
 * throws a StunError at the first that fails: the header's size, leading
 * bits, length and magic cookie; the transaction ID; the message type; each
 * attribute's bounds; comprehension-required attributes the client does not
 * know; a FINGERPRINT, when present, last and correct; the address itself.
 */
export function decodeBindingResponse(datagram: Uint8Array, transactionId: Uint8Array): MappedAddress {
  // The header (section 6).
  if (datagram.length < HEADER_BYTES) fail('truncated', `${datagram.length} bytes, less than a header`);
  const view = new DataView(datagram.buffer, datagram.byteOffset, datagram.byteLength);
  const type = view.getUint16(0);
  const length = view.getUint16(2);
  if ((type & 0xc000) !== 0) fail('not-stun', 'the first two bits are not zero');
  if (length % 4 !== 0) fail('not-stun', `a message length of ${length}, not a multiple of 4`);
  if (HEADER_BYTES + length !== datagram.length) {
    fail('truncated', `the header says ${HEADER_BYTES + length} bytes, the datagram has ${datagram.length}`);
  }
  if (view.getUint32(4) !== MAGIC_COOKIE) fail('no-magic-cookie', 'no magic cookie');
  // The answer to our request (section 7.3.3), and a success.
  const tid = datagram.subarray(8, HEADER_BYTES);
  if (transactionId.length !== TRANSACTION_ID_BYTES || !tid.every((b, i) => b === transactionId[i])) {
    fail('foreign-transaction', 'another transaction ID than the request\'s');
  }
  if (type !== MessageType.bindingSuccess) fail('not-success', `message type 0x${type.toString(16).padStart(4, '0')}`);
  // The attributes (section 15): type, length, value padded to 4 bytes.
  const xor = new Uint8Array(16);
  new DataView(xor.buffer).setUint32(0, MAGIC_COOKIE);
  xor.set(tid, 4);
  let xorMapped: MappedAddress | undefined;
  let mapped: MappedAddress | undefined;
  let pos = HEADER_BYTES;
  let fingerprinted = false;
  while (pos < datagram.length) {
    if (fingerprinted) fail('bad-fingerprint', 'an attribute after FINGERPRINT');
    if (datagram.length - pos < 4) fail('malformed-attribute', 'an attribute header past the end');
    const attr = view.getUint16(pos);
    const size = view.getUint16(pos + 2);
    const start = pos + 4;
    const padded = start + Math.ceil(size / 4) * 4;
    if (padded > datagram.length) fail('malformed-attribute', `attribute 0x${attr.toString(16)} runs past the end`);
    const value = datagram.subarray(start, start + size);
    switch (attr) {
      case Attribute.xorMappedAddress:
        // The first of a kind counts; later ones are ignored (section 15).
        xorMapped ??= readAddress(value, xor);
        break;
      case Attribute.mappedAddress:
        mapped ??= readAddress(value, null);
        break;
      case Attribute.fingerprint: {
        if (size !== 4) fail('bad-fingerprint', `a FINGERPRINT of ${size} bytes`);
        // The CRC covers the message up to this attribute, with the header's
        // length already counting it (section 15.5).
        const expected = (crc32(datagram.subarray(0, pos)) ^ FINGERPRINT_XOR) >>> 0;
        if (view.getUint32(start) !== expected) fail('bad-fingerprint', 'the FINGERPRINT does not match');
        fingerprinted = true;
        break;
      }
      default:
        if (attr < 0x8000 && !KNOWN_REQUIRED.has(attr)) {
          fail('unknown-required-attribute', `comprehension-required attribute 0x${attr.toString(16).padStart(4, '0')}`);
        }
    }
    pos = padded;
  }
  const found = xorMapped ?? mapped;
  if (found === undefined) fail('no-mapped-address', 'neither XOR-MAPPED-ADDRESS nor MAPPED-ADDRESS');
  return found;
}
