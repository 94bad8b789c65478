// A peer's descriptor is read as strictly as the receiving engine reads it:
// whatever the kit lets through, the engine accepts.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { decodeSignal, encodeDescriptor } from '../src/descriptor.js';

const NOW = 1_765_000_000_000;
const CAP = Buffer.alloc(32, 7).toString('base64url');

function base(): Record<string, unknown> {
  return {
    v: 1, type: 'native-direct-signal', state: 'descriptor', from: 'peer-b', to: 'peer-a',
    fromIncarnationId: 'inc-b', toIncarnationId: 'inc-a', attemptToken: 'attempt-1', generation: 3,
    expiresAt: NOW + 60_000, eventId: 'event-1', capability: CAP,
    endpoints: [
      { type: 'srflx', address: '203.0.113.2', port: 50002, transport: 'udp' },
      { type: 'port-map', address: '203.0.113.2', port: 50100, transport: 'udp', mappingProtocol: 'pcp' },
      { type: 'host', address: '198.51.100.2', port: 49020, transport: 'udp' },
    ],
  };
}

function withOut(key: string): Record<string, unknown> {
  const d = base();
  delete d[key];
  return d;
}

const one = { type: 'host', address: '192.0.2.1', port: 1, transport: 'udp' };
const two = { type: 'host', address: '192.0.2.2', port: 2, transport: 'udp' };
const three = { type: 'host', address: '192.0.2.3', port: 3, transport: 'udp' };
const retire = (extra: Record<string, unknown> = {}): Record<string, unknown> => {
  const d = withOut('endpoints');
  return { ...d, state: 'retire', ...extra };
};

describe('decodeSignal', () => {
  const cases: Array<[string, unknown, string | null]> = [
    ['a descriptor', base(), null],
    ['its JSON text', JSON.stringify(base()), null],
    ['its text with trailing white space', `${JSON.stringify(base())} \n`, null],
    ['expiry 120 s ahead', { ...base(), expiresAt: NOW + 120_000 }, null],
    ['expiry 1 ms ahead', { ...base(), expiresAt: NOW + 1 }, null],
    ['a "probe-selected" with two endpoints', { ...base(), state: 'probe-selected', endpoints: [one, two] }, null],
    ['a "retire" without endpoints', retire(), null],
    ['a null mapping protocol', { ...base(), endpoints: [{ ...one, mappingProtocol: null }] }, null],
    ['identifiers of 128 printable bytes', { ...base(), from: '~'.repeat(128) }, null],
    ['identifiers with < > &', { ...base(), eventId: '<a&b>' }, null],

    ['an array', [base()], 'object required'],
    ['a string value', JSON.stringify('x'), 'object required'],
    ['null', null, 'object required'],
    ['an empty text', '', 'descriptor exceeds 16 KiB'],
    ['a text over 16 KiB', JSON.stringify({ ...base(), eventId: 'x' }).padEnd(16385, ' '), 'descriptor exceeds 16 KiB'],
    ['a second value after it', `${JSON.stringify(base())} {}`, 'malformed object'],
    ['an unknown member beside a missing one', { ...withOut('capability'), foo: 1 }, 'unknown field: foo'],
    ['no "type"', withOut('type'), 'missing field type'],
    ['no "capability"', withOut('capability'), 'missing field capability'],
    ['no "endpoints"', withOut('endpoints'), 'missing field endpoints'],
    ['"type" of the event', { ...base(), type: 'native-direct-signal-v1' }, 'unexpected signal type'],
    ['"type" not a string', { ...base(), type: 1 }, 'invalid field type'],
    ['"v" 2', { ...base(), v: 2 }, 'unsupported protocol version'],
    ['"v" as a string', { ...base(), v: '1' }, 'invalid field v'],
    ['state "connected"', { ...base(), state: 'connected' }, 'unsupported signal state'],
    ['generation 0', { ...base(), generation: 0 }, 'generation must be positive'],
    ['generation null', { ...base(), generation: null }, 'generation must be positive'],
    ['generation -1', { ...base(), generation: -1 }, 'invalid field generation'],
    ['generation 1.5', { ...base(), generation: 1.5 }, 'invalid field generation'],
    ['generation 2^53', { ...base(), generation: 2 ** 53 }, 'invalid field generation'],
    ['expiry now', { ...base(), expiresAt: NOW }, 'descriptor expired'],
    ['expiry past', { ...base(), expiresAt: NOW - 1 }, 'descriptor expired'],
    ['expiry 120 s and 1 ms ahead', { ...base(), expiresAt: NOW + 120_001 }, 'descriptor expiry exceeds 120 seconds'],
    ['"from" of 129 bytes', { ...base(), from: 'x'.repeat(129) }, 'signal identity field is invalid'],
    ['"to" empty', { ...base(), to: '' }, 'signal identity field is invalid'],
    ['"attemptToken" with a space', { ...base(), attemptToken: 'a b' }, 'signal identity field is invalid'],
    ['"eventId" not ASCII', { ...base(), eventId: 'é' }, 'signal identity field is invalid'],
    ['"fromIncarnationId" null', { ...base(), fromIncarnationId: null }, 'signal identity field is invalid'],
    ['a padded capability', { ...base(), capability: `${CAP}=` }, 'capability encoding has wrong length'],
    ['a capability with "+"', { ...base(), capability: `+${CAP.slice(1)}` }, 'invalid capability'],
    ['a capability with unused bits set', { ...base(), capability: `${'A'.repeat(42)}B` }, 'invalid capability'],
    ['a "retire" with []', retire({ endpoints: [] }), 'retire signal must omit endpoints'],
    ['a "retire" with null', retire({ endpoints: null }), 'retire signal must omit endpoints'],
    ['no endpoint', { ...base(), endpoints: [] }, 'endpoint count is bounded'],
    ['endpoints null', { ...base(), endpoints: null }, 'endpoint count is bounded'],
    ['endpoints not a list', { ...base(), endpoints: one }, 'invalid field endpoints'],
    ['a "probe-selected" with one', { ...base(), state: 'probe-selected', endpoints: [one] },
      'probe-selected signal needs local and remote endpoints'],
    ['a "probe-selected" with three', { ...base(), state: 'probe-selected', endpoints: [one, two, three] },
      'probe-selected signal needs local and remote endpoints'],
    ['an endpoint with an extra member', { ...base(), endpoints: [{ ...one, priority: 1 }] },
      'invalid field endpoints: native-direct: unknown field: priority'],
    ['a null endpoint', { ...base(), endpoints: [null] }, 'invalid field endpoints: native-direct: object required'],
    // What goes wrong inside an endpoint is reported for the list, as the engine does.
    ['an endpoint port above 65535', { ...base(), endpoints: [{ ...one, port: 65536 }] },
      'invalid field endpoints: native-direct: invalid field port'],
    ['an endpoint without transport', { ...base(), endpoints: [{ type: 'host', address: '192.0.2.1', port: 1 }] },
      'invalid field endpoints: native-direct: missing field transport'],
    ['an invalid endpoint', { ...base(), endpoints: [{ ...one, address: '192.0.2.256' }] },
      'invalid field endpoints: native-direct: endpoint address is not a unicast IP'],
    ['two endpoints with one key', {
      ...base(), endpoints: [{ ...one, address: '203.0.113.9' }, { ...one, type: 'srflx', address: '203.0.113.9' }],
    }, 'duplicate endpoint'],
    ['seventeen endpoints', {
      ...base(), endpoints: Array.from({ length: 17 }, (_, i) => ({ ...one, port: i + 1 })),
    }, 'endpoint count is bounded'],
  ];
  for (const [name, input, want] of cases) {
    it(`${name} -> ${want ?? 'accepted'}`, () => {
      if (want === null) {
        assert.doesNotThrow(() => decodeSignal(input, NOW));
        return;
      }
      assert.throws(() => decodeSignal(input, NOW), (err: Error) => {
        assert.equal(err.name, 'DescriptorError');
        assert.match(err.message, new RegExp(`^native-direct: ${want.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
        return true;
      });
    });
  }

  it('hands the engine one canonical spelling: members in order, no null, no mapping protocol on plain endpoints', () => {
    const spelled = JSON.stringify({
      endpoints: [{ transport: 'udp', port: 9, address: '192.0.2.9', type: 'host', mappingProtocol: null }],
      capability: CAP, eventId: 'e', expiresAt: NOW + 1000, generation: 1, attemptToken: 't', toIncarnationId: 'ia',
      fromIncarnationId: 'ib', to: 'a', from: 'b', state: 'descriptor', type: 'native-direct-signal', v: 1.0,
    });
    assert.equal(encodeDescriptor(decodeSignal(spelled, NOW)),
      '{"v":1,"type":"native-direct-signal","state":"descriptor","from":"b","to":"a","fromIncarnationId":"ib",' +
      '"toIncarnationId":"ia","attemptToken":"t","generation":1,"expiresAt":1765000001000,"eventId":"e",' +
      `"capability":"${CAP}","endpoints":[{"type":"host","address":"192.0.2.9","port":9,"transport":"udp"}]}`);
  });
});
