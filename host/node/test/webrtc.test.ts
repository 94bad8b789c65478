import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import type { LoopbackRelay } from '../src/engine.js';
import { readdressRemoteCandidate, readdressRemoteDescription, rtcConfiguration } from '../src/webrtc.js';

const relay: LoopbackRelay = {
  peerId: 'peer-b', generation: 1,
  credentials: { address: '127.0.0.1', port: 37590, username: 'u'.repeat(32), password: 'p'.repeat(64), expiresAt: 1 },
  advertisedLocalEndpoint: { type: 'srflx', address: '203.0.113.1', port: 51013, transport: 'udp' },
  selectedRemoteEndpoint: { type: 'srflx', address: '203.0.113.2', port: 50004, transport: 'udp' },
};

describe('rtcConfiguration', () => {
  it('the loopback TURN server as the only ICE server, relay candidates only, one transport', () => {
    assert.deepEqual(rtcConfiguration(relay), {
      iceServers: [{ urls: ['turn:127.0.0.1:37590?transport=udp'], username: 'u'.repeat(32), credential: 'p'.repeat(64) }],
      iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require',
    });
  });
  it('an IPv6 loopback server in brackets', () => {
    const v6 = { ...relay, credentials: { ...relay.credentials, address: '::1' } };
    assert.deepEqual(rtcConfiguration(v6).iceServers[0]!.urls, ['turn:[::1]:37590?transport=udp']);
  });
});

describe('readdressRemoteCandidate', () => {
  const cases: Array<[string, string, string | null]> = [
    ['the peer relay at its advertised port',
      'candidate:1 1 udp 16777215 203.0.113.2 50002 typ relay raddr 127.0.0.1 rport 35625 generation 0 ufrag 0abb',
      'candidate:1 1 udp 16777215 203.0.113.2 50004 typ relay raddr 127.0.0.1 rport 35625 generation 0 ufrag 0abb'],
    ['already at the selected endpoint',
      'candidate:1 1 udp 16777215 203.0.113.2 50004 typ relay raddr 127.0.0.1 rport 1',
      'candidate:1 1 udp 16777215 203.0.113.2 50004 typ relay raddr 127.0.0.1 rport 1'],
    ['on another address', 'candidate:7 1 UDP 5 198.51.100.9 1000 typ relay',
      'candidate:7 1 UDP 5 203.0.113.2 50004 typ relay'],
    ['as an SDP line', 'a=candidate:1 1 udp 16777215 203.0.113.2 50002 typ relay',
      'a=candidate:1 1 udp 16777215 203.0.113.2 50004 typ relay'],
    ['a host candidate', 'candidate:2 1 udp 2130706431 192.0.2.2 40000 typ host', null],
    ['a server-reflexive candidate', 'candidate:3 1 udp 1694498815 203.0.113.2 50002 typ srflx raddr 0.0.0.0 rport 0', null],
    ['a TCP relay candidate', 'candidate:4 1 tcp 16777215 203.0.113.2 50002 typ relay tcptype passive', null],
    ['not a candidate', 'candidate:garbage', null],
    ['the end-of-candidates marker', '', ''],
  ];
  for (const [name, input, want] of cases) {
    it(`${name} -> ${want === null ? 'dropped' : want === input ? 'unchanged' : 'readdressed'}`, () => {
      assert.equal(readdressRemoteCandidate(input, relay), want);
    });
  }

  it('keeps the other members of a candidate object', () => {
    const init = { candidate: 'candidate:1 1 udp 9 203.0.113.2 50002 typ relay', sdpMid: '0', sdpMLineIndex: 0 };
    assert.deepEqual(readdressRemoteCandidate(init, relay),
      { candidate: 'candidate:1 1 udp 9 203.0.113.2 50004 typ relay', sdpMid: '0', sdpMLineIndex: 0 });
    assert.equal(readdressRemoteCandidate({ ...init, candidate: 'candidate:2 1 udp 9 192.0.2.2 1 typ host' }, relay), null);
  });

  it('rewrites the candidates inside a description and drops the unreachable ones', () => {
    const sdp = ['v=0', 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
      'a=candidate:1 1 udp 16777215 203.0.113.2 50002 typ relay raddr 127.0.0.1 rport 5',
      'a=candidate:2 1 udp 2130706431 192.0.2.2 40000 typ host', 'a=end-of-candidates', ''].join('\r\n');
    assert.deepEqual(readdressRemoteDescription({ type: 'offer', sdp }, relay), {
      type: 'offer',
      sdp: ['v=0', 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
        'a=candidate:1 1 udp 16777215 203.0.113.2 50004 typ relay raddr 127.0.0.1 rport 5', 'a=end-of-candidates', '']
        .join('\r\n'),
    });
  });
});
