// The engine's value rules as the kit applies them: every rule as a table of
// accepted and refused values, with the engine's own messages.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { isGlobalV6, isPublicIPv4, isUnicast, parseIP } from '../src/address.js';
import { type Endpoint, validateEndpoint, validateEndpoints } from '../src/descriptor.js';
import { canonicalCapability, validCapability, validID, validSTUNURL, validToken } from '../src/rules.js';

function table<T>(name: string, rule: (value: T) => boolean, accepted: T[], refused: T[]): void {
  describe(name, () => {
    for (const value of accepted) it(`accepts ${JSON.stringify(value)}`, () => assert.equal(rule(value), true));
    for (const value of refused) it(`refuses ${JSON.stringify(value)}`, () => assert.equal(rule(value), false));
  });
}

const zeroCapability = 'A'.repeat(43); // 32 zero bytes
const cap = Buffer.alloc(32, 0xab).toString('base64url');

table('validToken', validToken,
  ['a'.repeat(32), 'Z9_-'.repeat(24), 'x'.repeat(96)],
  ['a'.repeat(31), 'a'.repeat(97), `${'a'.repeat(31)}.`, `${'a'.repeat(31)}+`, `${'a'.repeat(31)}=`, '']);

table('validID', validID,
  ['a', 'x'.repeat(128), '~&<>"\\!', '\x21\x7e'],
  ['', 'x'.repeat(129), 'a b', 'a\tb', 'é', 'a\x7f', 'a\u0000']);

table('validCapability (form)', validCapability,
  [zeroCapability, cap, '_-'.repeat(21) + 'A'],
  ['A'.repeat(42), 'A'.repeat(44), `${'A'.repeat(42)}+`, `${'A'.repeat(42)}/`, `${'A'.repeat(42)}=`]);

table('canonicalCapability', canonicalCapability,
  [zeroCapability, cap],
  // The unused low bits of the last character must be zero.
  [`${'A'.repeat(42)}B`, `${'A'.repeat(42)}D`, `${cap.slice(0, 42)}=`, 'A'.repeat(44)]);

table('validSTUNURL', validSTUNURL,
  ['stun:a', 'stun:server', 'stun:server:3478', 'stun:[2001:db8::1]:3478', 'stun:[2001:db8::1]', 'stun:host:',
    'stun:host:0', `stun:${'h'.repeat(251)}`, 'stun:ä', 'stun:h"x'],
  ['stun:', 'STUN:a', 'Stun:a', 'turn:a', 'stun:u@h', 'stun:h/x', 'stun:h?x', 'stun:h#x', 'stun:h\\x', 'stun:h x',
    'stun:h\tx', 'stun:h\rx', 'stun:h\nx', `stun:${'h'.repeat(252)}`, `stun:${'ä'.repeat(126)}`, 'stun:a\ud800']);

describe('parseIP', () => {
  const cases: Array<[string, string | null]> = [
    ['192.0.2.1', '4:192.0.2.1'],
    ['0.0.0.0', '4:0.0.0.0'],
    ['255.255.255.255', '4:255.255.255.255'],
    ['01.2.3.4', null],
    ['1.2.3', null],
    ['1.2.3.4.5', null],
    ['256.1.1.1', null],
    ['1.2.3.4 ', null],
    ['1234.1.1.1', null],
    ['::', '6:0:0:0:0:0:0:0:0'],
    ['::1', '6:0:0:0:0:0:0:0:1'],
    ['1::', '6:1:0:0:0:0:0:0:0'],
    ['2001:DB8::1', '6:2001:db8:0:0:0:0:0:1'],
    ['1:2:3:4:5:6:7:8', '6:1:2:3:4:5:6:7:8'],
    ['1:2:3:4:5:6:7::', '6:1:2:3:4:5:6:7:0'],
    ['::ffff:198.51.100.7', '6:0:0:0:0:0:ffff:c633:6407'],
    ['1:2:3:4:5:6:1.2.3.4', '6:1:2:3:4:5:6:102:304'],
    ['1:2:3:4:5:6:7:8:9', null],
    ['1:2:3:4:5:6:7:8::', null],
    ['1::2::3', null],
    [':1::2', null],
    ['1:', null],
    [':::', null],
    ['12345::1', null],
    ['1:2:3:4:5:6:7:1.2.3.4', null],
    ['::01.2.3.4', null],
    ['fe80::1%eth0', null],
    ['[::1]', null],
    ['', null],
  ];
  for (const [text, want] of cases) {
    it(`${JSON.stringify(text)} -> ${want ?? 'refused'}`, () => {
      const ip = parseIP(text);
      const got = ip === null ? null : ip.family === 4 ? `4:${[...ip.bytes].join('.')}`
        : `6:${Array.from({ length: 8 }, (_, i) => ((ip.bytes[2 * i]! << 8) | ip.bytes[2 * i + 1]!).toString(16)).join(':')}`;
      assert.equal(got, want);
    });
  }
});

describe('address classes', () => {
  const cases: Array<[string, { unicast: boolean; publicV4: boolean; globalV6: boolean }]> = [
    ['198.51.100.7', { unicast: true, publicV4: true, globalV6: false }],
    ['100.64.0.1', { unicast: true, publicV4: true, globalV6: false }],
    ['240.0.0.1', { unicast: true, publicV4: true, globalV6: false }],
    ['10.1.2.3', { unicast: true, publicV4: false, globalV6: false }],
    ['172.31.255.255', { unicast: true, publicV4: false, globalV6: false }],
    ['172.32.0.1', { unicast: true, publicV4: true, globalV6: false }],
    ['192.168.1.1', { unicast: true, publicV4: false, globalV6: false }],
    ['169.254.1.1', { unicast: true, publicV4: false, globalV6: false }],
    ['127.0.0.1', { unicast: true, publicV4: false, globalV6: false }],
    ['255.255.255.255', { unicast: true, publicV4: false, globalV6: false }],
    ['0.0.0.0', { unicast: false, publicV4: false, globalV6: false }],
    ['224.0.0.1', { unicast: false, publicV4: false, globalV6: false }],
    ['::', { unicast: false, publicV4: false, globalV6: false }],
    ['::ffff:0.0.0.0', { unicast: true, publicV4: false, globalV6: false }],
    ['::ffff:224.0.0.1', { unicast: false, publicV4: false, globalV6: false }],
    ['ff02::1', { unicast: false, publicV4: false, globalV6: false }],
    ['::ffff:198.51.100.7', { unicast: true, publicV4: false, globalV6: false }],
    ['2001:470::1', { unicast: true, publicV4: false, globalV6: true }],
    ['3fff::1', { unicast: true, publicV4: false, globalV6: true }],
    ['4000::1', { unicast: true, publicV4: false, globalV6: false }],
    ['2001:db8::1', { unicast: true, publicV4: false, globalV6: false }],
    ['fd00::1', { unicast: true, publicV4: false, globalV6: false }],
    ['fe80::1', { unicast: true, publicV4: false, globalV6: false }],
  ];
  for (const [text, want] of cases) {
    it(text, () => {
      const ip = parseIP(text)!;
      assert.deepEqual({ unicast: isUnicast(ip), publicV4: isPublicIPv4(ip), globalV6: isGlobalV6(ip) }, want);
    });
  }
});

describe('endpoint rules, in the engine order', () => {
  const ep = (type: string, address: string, more: Partial<Endpoint> & { transport?: string } = {}) =>
    ({ type, address, port: 5000, transport: 'udp', ...more }) as Endpoint;
  const cases: Array<[Endpoint, string | null]> = [
    [ep('host', '192.168.1.10'), null],
    [ep('host', '203.0.113.5'), null],
    [ep('srflx', '198.51.100.7'), null],
    [ep('srflx', '100.64.0.1'), null],
    [ep('global-v6', '2001:470::1'), null],
    [ep('port-map', '198.51.100.7', { mappingProtocol: 'pcp' }), null],
    [ep('port-map', '2001:470::1', { mappingProtocol: 'upnp-igd' }), null],
    [ep('port-map', '198.51.100.7', { mappingProtocol: 'nat-pmp' }), null],
    [ep('host', '2001:db8::1'), null],
    [ep('host', 'fd00::1'), null],
    [ep('host', 'fe80::1'), null],
    [ep('host', '::ffff:198.51.100.7'), null],
    [ep('host', '127.0.0.1'), null],
    [ep('host', '192.0.2.1', { transport: 'tcp' } as never), 'transport must be udp'],
    [ep('host', '192.0.2.1', { port: 0 }), 'endpoint port is zero'],
    [ep('host', ''), 'endpoint address is bounded'],
    [ep('host', '1'.repeat(65)), 'endpoint address is bounded'],
    [ep('host', '01.2.3.4'), 'endpoint address is not a unicast IP'],
    [ep('host', 'fe80::1%eth0'), 'endpoint address is not a unicast IP'],
    [ep('host', 'example.org'), 'endpoint address is not a unicast IP'],
    [ep('host', '224.0.0.1'), 'endpoint address is not a unicast IP'],
    [ep('host', '::ffff:239.1.1.1'), 'endpoint address is not a unicast IP'],
    // The address rule comes before the type rule.
    [ep('relay', '0.0.0.0'), 'endpoint address is not a unicast IP'],
    [ep('relay', '192.0.2.1'), 'unsupported endpoint type'],
    [ep('global-v6', '2001:db8::1'), 'global-v6 candidate must be a public 2000::/3 address'],
    [ep('global-v6', 'fd00::1'), 'global-v6 candidate must be a public 2000::/3 address'],
    [ep('global-v6', 'fe80::1'), 'global-v6 candidate must be a public 2000::/3 address'],
    [ep('srflx', '172.31.255.255'), 'srflx candidate must be a public IPv4 address'],
    [ep('srflx', '169.254.1.1'), 'srflx candidate must be a public IPv4 address'],
    [ep('srflx', '::ffff:198.51.100.7'), 'srflx candidate must be a public IPv4 address'],
    [ep('port-map', '2001:db8::1', { mappingProtocol: 'pcp' }), 'port-map candidate must be a public address'],
    [ep('port-map', '10.0.0.1', { mappingProtocol: 'pcp' }), 'port-map candidate must be a public address'],
    [ep('host', '2001:470::1'), 'public IPv6 host must be global-v6'],
    [ep('port-map', '198.51.100.7', { mappingProtocol: 'PCP' as never }), 'unsupported mapping protocol'],
    [ep('port-map', '198.51.100.7'), 'port-map endpoint needs mapping protocol'],
    [ep('host', '192.0.2.1', { mappingProtocol: 'pcp' }), 'mapping protocol on non-mapped endpoint'],
  ];
  for (const [endpoint, want] of cases) {
    it(`${endpoint.type} ${endpoint.address}:${endpoint.port}${endpoint.mappingProtocol ? ` (${endpoint.mappingProtocol})` : ''} ` +
       `${endpoint.transport} -> ${want ?? 'valid'}`, () => {
      if (want === null) assert.doesNotThrow(() => validateEndpoint(endpoint));
      else assert.throws(() => validateEndpoint(endpoint), { message: `native-direct: ${want}` });
    });
  }
});

describe('endpoint lists', () => {
  const host = (i: number): Endpoint => ({ type: 'host', address: `192.0.2.${i}`, port: 5000, transport: 'udp' });
  const cases: Array<[string, Endpoint[], string | null]> = [
    ['one', [host(1)], null],
    ['sixteen', Array.from({ length: 16 }, (_, i) => host(i + 1)), null],
    ['none', [], 'endpoint count is bounded'],
    ['seventeen', Array.from({ length: 17 }, (_, i) => host(i + 1)), 'endpoint count is bounded'],
    ['one key twice, types apart', [{ ...host(7), address: '198.51.100.7' },
      { type: 'srflx', address: '198.51.100.7', port: 5000, transport: 'udp' }], 'duplicate endpoint'],
    ['two spellings of one address', [{ ...host(1), address: '2001:DB8::1' }, { ...host(1), address: '2001:db8::1' }],
      null],
    ['an invalid second', [host(1), { ...host(2), port: 0 }], 'endpoint port is zero'],
  ];
  for (const [name, list, want] of cases) {
    it(`${name} -> ${want ?? 'valid'}`, () => {
      if (want === null) assert.doesNotThrow(() => validateEndpoints(list));
      else assert.throws(() => validateEndpoints(list), { message: `native-direct: ${want}` });
    });
  }
});
