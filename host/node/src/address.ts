// IP address text as the engine reads it: strict dotted decimal, the RFC 4291
// section 2.2 IPv6 forms, no zone and no brackets. An IPv6 text that spells
// an IPv4 address (::ffff:a.b.c.d) stays an IPv6 address for every rule.

export interface IPAddress {
  readonly family: 4 | 6;
  /** 4 bytes for family 4, 16 for family 6, network order. */
  readonly bytes: Uint8Array;
}

function isDigit(c: string): boolean {
  return c >= '0' && c <= '9';
}

// Four parts 0-255 without leading zeros: a leading zero reads as octal in
// some parsers, so such text is ambiguous and refused.
function parseV4(text: string): Uint8Array | null {
  const out = new Uint8Array(4);
  let pos = 0;
  for (let part = 0; part < 4; part++) {
    if (part > 0) {
      if (text[pos] !== '.') return null;
      pos++;
    }
    const start = pos;
    let value = 0;
    while (pos < text.length && isDigit(text[pos]!) && pos - start < 3) {
      value = value * 10 + (text.charCodeAt(pos) - 48);
      pos++;
    }
    const len = pos - start;
    if (len === 0 || value > 255) return null;
    if (len > 1 && text[start] === '0') return null;
    out[part] = value;
  }
  return pos === text.length ? out : null;
}

// Eight groups of 1-4 hex digits; "::" stands for one or more zero groups,
// at most once; a dotted IPv4 tail may take the place of the last two.
function parseV6(text: string): Uint8Array | null {
  const out = new Uint8Array(16);
  let groups = 0;
  let gapAt: number | null = null;
  let pos = 0;
  if (text.startsWith('::')) {
    gapAt = 0;
    pos = 2;
  } else if (text.startsWith(':')) {
    return null;
  }
  while (pos < text.length) {
    if (groups === 8) return null;
    const end = text.indexOf(':', pos);
    const field = end < 0 ? text.slice(pos) : text.slice(pos, end);
    if (end < 0 && field.includes('.')) {
      if (groups > 6) return null;
      const v4 = parseV4(field);
      if (v4 === null) return null;
      out.set(v4, groups * 2);
      groups += 2;
      break;
    }
    if (field.length === 0 || field.length > 4 || !/^[0-9a-fA-F]+$/.test(field)) return null;
    const value = parseInt(field, 16);
    out[groups * 2] = value >> 8;
    out[groups * 2 + 1] = value & 0xff;
    groups++;
    pos += field.length;
    if (pos === text.length) break;
    pos++; // the ':' after the group
    if (text[pos] === ':') {
      if (gapAt !== null) return null;
      gapAt = groups;
      pos++;
    } else if (pos === text.length) {
      return null; // a single trailing ':'
    }
  }
  if (gapAt !== null) {
    if (groups === 8) return null; // "::" must stand for at least one group
    const tail = out.slice(gapAt * 2, groups * 2);
    out.fill(0, gapAt * 2);
    out.set(tail, 16 - tail.length);
  } else if (groups !== 8) {
    return null;
  }
  return out;
}

export function parseIP(text: string): IPAddress | null {
  if (text.includes(':')) {
    const bytes = parseV6(text);
    return bytes === null ? null : { family: 6, bytes };
  }
  const bytes = parseV4(text);
  return bytes === null ? null : { family: 4, bytes };
}

const V4_MAPPED_PREFIX = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff];

/** The IPv4 bytes of an IPv4 address or of its IPv4-mapped IPv6 form. */
function v4Bytes(ip: IPAddress): Uint8Array | null {
  if (ip.family === 4) return ip.bytes;
  return V4_MAPPED_PREFIX.every((b, i) => ip.bytes[i] === b) ? ip.bytes.subarray(12) : null;
}

/**
 * Unicast as the candidate rules mean it: not the literal 0.0.0.0 or ::, and
 * not multicast (an IPv4-mapped multicast address included).
 */
export function isUnicast(ip: IPAddress): boolean {
  if (ip.bytes.every((b) => b === 0)) return false;
  const v4 = v4Bytes(ip);
  if (v4 !== null) return (v4[0]! & 0xf0) !== 0xe0;
  return ip.bytes[0] !== 0xff;
}

export function isPublicIPv4(ip: IPAddress): boolean {
  if (ip.family !== 4) return false;
  const [a, b, c, d] = ip.bytes as unknown as [number, number, number, number];
  if (a === 0 && b === 0 && c === 0 && d === 0) return false;
  if (a === 255 && b === 255 && c === 255 && d === 255) return false;
  if (a === 127) return false; // loopback
  if ((a & 0xf0) === 224) return false; // multicast
  if (a === 169 && b === 254) return false; // link-local
  if (a === 10) return false; // RFC 1918
  if (a === 172 && (b & 0xf0) === 16) return false;
  if (a === 192 && b === 168) return false;
  return true;
}

/** 2000::/3 outside the documentation prefix 2001:db8::/32 (RFC 3849). */
export function isGlobalV6(ip: IPAddress): boolean {
  if (ip.family !== 6) return false;
  const b = ip.bytes;
  if ((b[0]! & 0xe0) !== 0x20) return false;
  return !(b[0] === 0x20 && b[1] === 0x01 && b[2] === 0x0d && b[3] === 0xb8);
}

/** The key two endpoints share when they are duplicates: address and port. */
export function endpointKey(address: string, port: number): string {
  return `${address.includes(':') ? `[${address}]` : address}:${port}`;
}
