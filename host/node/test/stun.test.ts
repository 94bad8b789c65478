// The netcheck's STUN codec: the request it sends, the answers it reads
// (the sample responses of RFC 5769, a comment on every word), every way an
// answer is refused, and a bounded fuzz loop over random and mutated
// datagrams that may only ever end in a StunError.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { parseIP } from '../src/address.js';
import { MAGIC_COOKIE, StunError, bindingRequest, decodeBindingResponse, isStunMessage } from '../src/stun.js';

const bytes = (...words: number[][]): Uint8Array => Uint8Array.from(words.flat());

// RFC 5769 section 2.2: a Binding success response carrying 192.0.2.1:32853.
const TID = [0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae];
const IPV4_RESPONSE = bytes(
  [0x01, 0x01, 0x00, 0x3c], // Binding success response, message length 60
  [0x21, 0x12, 0xa4, 0x42], // magic cookie
  TID, // transaction ID
  [0x80, 0x22, 0x00, 0x0b], // SOFTWARE, 11 bytes
  [0x74, 0x65, 0x73, 0x74], // "test"
  [0x20, 0x76, 0x65, 0x63], // " vec"
  [0x74, 0x6f, 0x72, 0x20], // "tor", one byte of padding
  [0x00, 0x20, 0x00, 0x08], // XOR-MAPPED-ADDRESS, 8 bytes
  [0x00, 0x01, 0xa1, 0x47], // IPv4, port 32853 XOR 0x2112
  [0xe1, 0x12, 0xa6, 0x43], // 192.0.2.1 XOR the cookie
  [0x00, 0x08, 0x00, 0x14], // MESSAGE-INTEGRITY, 20 bytes
  [0x2b, 0x91, 0xf5, 0x99], // HMAC-SHA1 ...
  [0xfd, 0x9e, 0x90, 0xc3],
  [0x8c, 0x74, 0x89, 0xf9],
  [0x2a, 0xf9, 0xba, 0x53],
  [0xf0, 0x6b, 0xe7, 0xd7], // ... (not checked: the client shares no key)
  [0x80, 0x28, 0x00, 0x04], // FINGERPRINT
  [0xc0, 0x7d, 0x4c, 0x96], // CRC-32 XOR 0x5354554e
);

// RFC 5769 section 2.3: the same for 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const IPV6_RESPONSE = bytes(
  [0x01, 0x01, 0x00, 0x48], // Binding success response, message length 72
  [0x21, 0x12, 0xa4, 0x42], // magic cookie
  TID, // transaction ID
  [0x80, 0x22, 0x00, 0x0b], // SOFTWARE, 11 bytes
  [0x74, 0x65, 0x73, 0x74],
  [0x20, 0x76, 0x65, 0x63],
  [0x74, 0x6f, 0x72, 0x20],
  [0x00, 0x20, 0x00, 0x14], // XOR-MAPPED-ADDRESS, 20 bytes
  [0x00, 0x02, 0xa1, 0x47], // IPv6, port 32853 XOR 0x2112
  [0x01, 0x13, 0xa9, 0xfa], // the address XOR the cookie ...
  [0xa5, 0xd3, 0xf1, 0x79], // ... and the transaction ID
  [0xbc, 0x25, 0xf4, 0xb5],
  [0xbe, 0xd2, 0xb9, 0xd9],
  [0x00, 0x08, 0x00, 0x14], // MESSAGE-INTEGRITY, 20 bytes
  [0xa3, 0x82, 0x95, 0x4e],
  [0x4b, 0xe6, 0x7b, 0xf1],
  [0x17, 0x84, 0xc9, 0x7c],
  [0x82, 0x92, 0xc2, 0x75],
  [0xbf, 0xe3, 0xed, 0x41],
  [0x80, 0x28, 0x00, 0x04], // FINGERPRINT
  [0xc8, 0xfb, 0x0b, 0x4c],
);

// A minimal answer: header and one attribute, no FINGERPRINT.
function response(attributes: Uint8Array, type = 0x0101, tid = TID): Uint8Array {
  const out = new Uint8Array(20 + attributes.length);
  const view = new DataView(out.buffer);
  view.setUint16(0, type);
  view.setUint16(2, attributes.length);
  view.setUint32(4, MAGIC_COOKIE);
  out.set(tid, 8);
  out.set(attributes, 20);
  return out;
}

const MAPPED_198_51_100_7_5000 = bytes([0x00, 0x01, 0x00, 0x08], [0x00, 0x01, 0x13, 0x88], [198, 51, 100, 7]);
const XOR_192_0_2_1_32853 = bytes([0x00, 0x20, 0x00, 0x08], [0x00, 0x01, 0xa1, 0x47], [0xe1, 0x12, 0xa6, 0x43]);

describe('bindingRequest', () => {
  it('is a 20-byte Binding request with the cookie and the given transaction ID', () => {
    const { bytes: b, transactionId } = bindingRequest(Uint8Array.from(TID));
    assert.deepEqual([...b], [0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, ...TID]);
    assert.deepEqual([...transactionId], TID);
    assert.ok(isStunMessage(b));
  });

  it('draws a fresh transaction ID each time', () => {
    assert.notDeepEqual(bindingRequest().transactionId, bindingRequest().transactionId);
  });
});

describe('decodeBindingResponse reads', () => {
  const cases: Array<[string, Uint8Array, { family: number; address: string; port: number }]> = [
    ['the IPv4 sample of RFC 5769, its FINGERPRINT checked', IPV4_RESPONSE, { family: 4, address: '192.0.2.1', port: 32853 }],
    ['the IPv6 sample of RFC 5769, its FINGERPRINT checked', IPV6_RESPONSE,
      { family: 6, address: '2001:db8:1234:5678:11:2233:4455:6677', port: 32853 }],
    ['MAPPED-ADDRESS alone, from an older server', response(MAPPED_198_51_100_7_5000),
      { family: 4, address: '198.51.100.7', port: 5000 }],
    ['XOR-MAPPED-ADDRESS before MAPPED-ADDRESS, whatever their order',
      response(bytes([...MAPPED_198_51_100_7_5000], [...XOR_192_0_2_1_32853])), { family: 4, address: '192.0.2.1', port: 32853 }],
    ['past unknown comprehension-optional attributes (RESPONSE-ORIGIN, OTHER-ADDRESS)',
      response(bytes([0x80, 0x2b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00], [0x80, 0x2c, 0x00, 0x00], [...XOR_192_0_2_1_32853])),
      { family: 4, address: '192.0.2.1', port: 32853 }],
  ];
  for (const [name, datagram, want] of cases) {
    it(name, () => assert.deepEqual(decodeBindingResponse(datagram, Uint8Array.from(TID)), want));
  }
});

describe('decodeBindingResponse refuses', () => {
  const corrupt = (from: Uint8Array, at: number, value: number): Uint8Array => {
    const out = Uint8Array.from(from);
    out[at] = value;
    return out;
  };
  const otherTid = TID.map((b) => b ^ 0xff);
  const cases: Array<[string, Uint8Array, string]> = [
    ['an empty datagram', new Uint8Array(0), 'truncated'],
    ['19 bytes', IPV4_RESPONSE.subarray(0, 19), 'truncated'],
    ['a datagram shorter than its header says', IPV4_RESPONSE.subarray(0, IPV4_RESPONSE.length - 4), 'truncated'],
    ['a datagram longer than its header says', bytes([...IPV4_RESPONSE], [0, 0, 0, 0]), 'truncated'],
    ['leading bits that are not zero', corrupt(IPV4_RESPONSE, 0, 0x41), 'not-stun'],
    ['a length that is no multiple of 4', corrupt(IPV4_RESPONSE, 3, 0x3d), 'not-stun'],
    ['no magic cookie (RFC 3489)', corrupt(IPV4_RESPONSE, 4, 0x22), 'no-magic-cookie'],
    ['another transaction', response(XOR_192_0_2_1_32853, 0x0101, otherTid), 'foreign-transaction'],
    ['an error response', response(bytes([0x00, 0x09, 0x00, 0x04], [0, 0, 4, 0]), 0x0111), 'not-success'],
    ['a request', response(new Uint8Array(0), 0x0001), 'not-success'],
    ['an attribute that runs past the end', response(bytes([0x80, 0x22, 0x00, 0x09], [0, 0, 0, 0, 0, 0, 0, 0])), 'malformed-attribute'],
    ['an address of family 3', response(bytes([0x00, 0x20, 0x00, 0x08], [0x00, 0x03, 0, 0], [0, 0, 0, 0])), 'malformed-attribute'],
    ['an IPv4 address of 16 bytes', response(bytes([0x00, 0x20, 0x00, 0x14], [0x00, 0x01, 0, 0], new Array(16).fill(0))),
      'malformed-attribute'],
    ['an address attribute of 2 bytes', response(bytes([0x00, 0x01, 0x00, 0x02], [0x00, 0x01, 0, 0])), 'malformed-attribute'],
    ['an unknown comprehension-required attribute', response(bytes([0x00, 0x7f, 0x00, 0x00], [...XOR_192_0_2_1_32853])),
      'unknown-required-attribute'],
    ['a FINGERPRINT that does not match', corrupt(IPV4_RESPONSE, IPV4_RESPONSE.length - 1, 0x97), 'bad-fingerprint'],
    ['a sample whose signed bytes changed', corrupt(IPV4_RESPONSE, 24, 0x75), 'bad-fingerprint'],
    ['an attribute after FINGERPRINT', (() => {
      const tail = bytes([0x80, 0x22, 0x00, 0x00]);
      const out = bytes([...IPV4_RESPONSE], [...tail]);
      out[3] = 0x40;
      return out;
    })(), 'bad-fingerprint'],
    ['a success without a mapped address', response(bytes([0x80, 0x22, 0x00, 0x00])), 'no-mapped-address'],
  ];
  for (const [name, datagram, code] of cases) {
    it(`${name}: ${code}`, () => {
      assert.throws(() => decodeBindingResponse(datagram, Uint8Array.from(TID)),
        (err: unknown) => err instanceof StunError && err.code === code);
    });
  }
});

// A small seeded generator: a failing case can be run again from its seed.
function generator(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe('decodeBindingResponse under fuzzing', () => {
  const ROUNDS = 20_000;
  const SEED = 0x5eed;
  const seeds = [IPV4_RESPONSE, IPV6_RESPONSE, response(MAPPED_198_51_100_7_5000), response(XOR_192_0_2_1_32853)];

  // Random bytes; a seed answer with bytes flipped, cut, grown or its length
  // word rewritten; or a valid header over random attributes.
  function datagram(random: () => number): Uint8Array {
    const int = (n: number): number => Math.floor(random() * n);
    const noise = (n: number): Uint8Array => Uint8Array.from({ length: n }, () => int(256));
    switch (int(4)) {
      case 0:
        return noise(int(120));
      case 1: {
        const out = Uint8Array.from(seeds[int(seeds.length)]!);
        for (let i = int(4) + 1; i > 0; i--) out[int(out.length)] = int(256);
        return out;
      }
      case 2: {
        const base = seeds[int(seeds.length)]!;
        const cut = base.subarray(0, int(base.length + 1));
        const out = bytes([...cut], [...noise(int(3) * 4)]);
        if (out.length >= 4) new DataView(out.buffer).setUint16(2, Math.max(0, out.length - 20) & 0xfffc);
        return out;
      }
      default: {
        const attributes: number[] = [];
        for (let i = int(5); i > 0; i--) {
          const type = [0x0001, 0x0020, 0x8028, 0x8022, int(0x10000)][int(5)]!;
          const length = int(24);
          attributes.push(type >> 8, type & 0xff, length >> 8, length & 0xff, ...noise(Math.ceil(length / 4) * 4));
        }
        return response(Uint8Array.from(attributes));
      }
    }
  }

  it(`${ROUNDS} datagrams end in an address or a StunError, nothing else (seed ${SEED})`, () => {
    const random = generator(SEED);
    const tid = Uint8Array.from(TID);
    const outcomes = { decoded: 0, refused: 0 };
    for (let round = 0; round < ROUNDS; round++) {
      const input = datagram(random);
      try {
        const seen = decodeBindingResponse(input, tid);
        const ip = parseIP(seen.address);
        assert.ok(ip !== null && ip.family === seen.family, `round ${round}: ${JSON.stringify(seen)}`);
        assert.ok(Number.isInteger(seen.port) && seen.port >= 0 && seen.port <= 65535);
        outcomes.decoded++;
      } catch (err) {
        if (!(err instanceof StunError)) {
          assert.fail(`round ${round}: ${Buffer.from(input).toString('hex')} threw ${String(err)}`);
        }
        outcomes.refused++;
      }
    }
    // The loop reached both ends of the decoder.
    assert.ok(outcomes.decoded > 0 && outcomes.refused > 0, JSON.stringify(outcomes));
  });
});
