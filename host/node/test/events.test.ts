// Engine output lines, as the engine writes them (members in name order, no
// white space, "<", ">" and "&" escaped), become typed events.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { parseEvent } from '../src/events.js';

const T = 'Qx7b2c9d0e1f2a3b4c5d6e7f8a9b0c1d2';
const CAP = Buffer.alloc(32, 3).toString('base64url');

describe('parseEvent', () => {
  it('the hello acknowledgement', () => {
    assert.deepEqual(parseEvent(`{"engine":"orbelune-native-direct","policy":"direct-only","token":"${T}",` +
      '"type":"direct-shell-hello-ack-v1","v":1,"version":"0.1.0"}', T),
    { type: 'direct-shell-hello-ack-v1', engine: 'orbelune-native-direct', policy: 'direct-only', version: '0.1.0' });
  });

  it('engine statuses, with and without a reason', () => {
    assert.deepEqual(parseEvent(`{"reason":null,"status":"attested","token":"${T}","type":"native-direct-status-v1","v":1}`, T),
      { type: 'native-direct-status-v1', status: 'attested', reason: null });
    assert.deepEqual(parseEvent(`{"reason":"probe-rejected","status":"unavailable","token":"${T}",` +
      '"type":"native-direct-status-v1","v":1}', T),
    { type: 'native-direct-status-v1', status: 'unavailable', reason: 'probe-rejected' });
  });

  it('a peer status', () => {
    assert.deepEqual(parseEvent('{"generation":9007199254740991,"peerId":"a\\u0026b","reason":"generation-retired",' +
      `"status":"unavailable","token":"${T}","type":"native-direct-peer-status-v1","v":1}`, T),
    { type: 'native-direct-peer-status-v1', peerId: 'a&b', generation: 9007199254740991, status: 'unavailable',
      reason: 'generation-retired' });
  });

  it('a signal with its descriptor as an object', () => {
    const e = parseEvent('{"generation":1,"peerId":"peer-b","signal":{"attemptToken":"t\\u003c1\\u003e",' +
      `"capability":"${CAP}","endpoints":[{"address":"203.0.113.1","mappingProtocol":"pcp","port":40001,` +
      '"transport":"udp","type":"port-map"},{"address":"192.0.2.2","port":40000,"transport":"udp","type":"host"}],' +
      '"eventId":"e1","expiresAt":1765000090000,"from":"peer-a","fromIncarnationId":"ia","generation":1,' +
      '"state":"descriptor","to":"peer-b","toIncarnationId":"ib","type":"native-direct-signal","v":1},' +
      `"token":"${T}","type":"native-direct-signal-v1","v":1}`, T);
    assert.equal(e.type, 'native-direct-signal-v1');
    if (e.type !== 'native-direct-signal-v1') return;
    assert.equal(e.peerId, 'peer-b');
    assert.equal(e.signal.attemptToken, 't<1>');
    assert.equal(e.signal.state, 'descriptor');
    assert.deepEqual(e.signal.endpoints?.[0],
      { address: '203.0.113.1', mappingProtocol: 'pcp', port: 40001, transport: 'udp', type: 'port-map' });
  });

  it('the loopback relay', () => {
    const e = parseEvent('{"advertisedLocalEndpoint":{"type":"srflx","address":"203.0.113.1","port":51013,' +
      '"transport":"udp"},"credentials":{"address":"127.0.0.1","expiresAt":1765000090000,"password":"pw",' +
      '"port":37590,"username":"user"},"generation":2,"peerId":"peer-b","selectedRemoteEndpoint":{"type":"srflx",' +
      `"address":"203.0.113.2","port":50004,"transport":"udp"},"token":"${T}","type":"native-direct-loopback-ice-v1","v":1}`, T);
    assert.deepEqual(e, {
      type: 'native-direct-loopback-ice-v1', peerId: 'peer-b', generation: 2,
      credentials: { address: '127.0.0.1', port: 37590, username: 'user', password: 'pw', expiresAt: 1765000090000 },
      advertisedLocalEndpoint: { type: 'srflx', address: '203.0.113.1', port: 51013, transport: 'udp' },
      selectedRemoteEndpoint: { type: 'srflx', address: '203.0.113.2', port: 50004, transport: 'udp' },
    });
  });

  const refused: Array<[string, string, RegExp]> = [
    ['not JSON', 'hello', /not JSON/],
    ['an array', '[1]', /not a JSON object/],
    ['another token', `{"reason":null,"status":"attested","token":"${'x'.repeat(33)}","type":"native-direct-status-v1","v":1}`,
      /token differs/],
    ['no token', '{"reason":null,"status":"attested","type":"native-direct-status-v1","v":1}', /token differs/],
    ['"v" 2', `{"reason":null,"status":"attested","token":"${T}","type":"native-direct-status-v1","v":2}`, /"v" is not 1/],
    ['an unknown type', `{"token":"${T}","type":"native-direct-hint-v1","v":1}`, /unknown event type/],
    ['an unknown status', `{"reason":null,"status":"dormant","token":"${T}","type":"native-direct-status-v1","v":1}`,
      /unknown value/],
    ['a peer status "attested"', `{"generation":1,"peerId":"p","reason":null,"status":"attested","token":"${T}",` +
      '"type":"native-direct-peer-status-v1","v":1}', /unknown value/],
    ['a reason that is a number', `{"reason":3,"status":"probing","token":"${T}","type":"native-direct-status-v1","v":1}`,
      /reason/],
    ['a generation as a string', `{"generation":"1","peerId":"p","reason":null,"status":"probing","token":"${T}",` +
      '"type":"native-direct-peer-status-v1","v":1}', /"generation" is not an integer/],
    ['a signal without its object', `{"generation":1,"peerId":"p","signal":"{}","token":"${T}",` +
      '"type":"native-direct-signal-v1","v":1}', /"signal" is not an object/],
    ['credentials without a port', '{"advertisedLocalEndpoint":{"type":"srflx","address":"a","port":1,"transport":"udp"},' +
      '"credentials":{"address":"127.0.0.1","expiresAt":1,"password":"p","username":"u"},"generation":1,"peerId":"p",' +
      `"selectedRemoteEndpoint":{"type":"srflx","address":"b","port":2,"transport":"udp"},"token":"${T}",` +
      '"type":"native-direct-loopback-ice-v1","v":1}', /"port" is not an integer/],
  ];
  for (const [name, line, message] of refused) {
    it(`refuses ${name}`, () => {
      assert.throws(() => parseEvent(line, T), (err: Error & { code?: string }) => {
        assert.equal(err.code, 'protocol');
        assert.match(err.message, message);
        return true;
      });
    });
  }
});
