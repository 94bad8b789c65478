import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import type { LoopbackRelay } from '../src/engine.js';
import {
  RelayWiring, peerRelayCandidate, readdressRemoteCandidate, readdressRemoteDescription, rtcConfiguration,
} from '../src/webrtc.js';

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
  it('before the route: the same policies and no server, so nothing is gathered', () => {
    assert.deepEqual(rtcConfiguration(), {
      iceServers: [], iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require',
    });
  });
});

describe('peerRelayCandidate', () => {
  const description = (lines: string[]) => ({ type: 'answer', sdp: ['v=0', ...lines, ''].join('\r\n') });
  const cases: Array<[string, { type: string; sdp?: string }, LoopbackRelay, unknown]> = [
    ['at the selected remote endpoint, in the first section and its ICE round',
      description(['a=group:BUNDLE 0 1', 'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'a=ice-ufrag:Xy7q', 'a=mid:0',
        'm=video 9 UDP/TLS/RTP/SAVPF 96', 'a=ice-ufrag:Xy7q', 'a=mid:1']), relay,
      { candidate: 'candidate:peerrelay 1 udp 16777215 203.0.113.2 50004 typ relay generation 0 ufrag Xy7q',
        sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'Xy7q' }],
    ['an IPv6 endpoint as it stands', description(['m=application 9 UDP/DTLS/SCTP webrtc-datachannel',
      'a=ice-ufrag:v6v6', 'a=mid:data']),
      { ...relay, selectedRemoteEndpoint: { type: 'global-v6', address: '2001:db8::2', port: 50004, transport: 'udp' } },
      { candidate: 'candidate:peerrelay 1 udp 16777215 2001:db8::2 50004 typ relay generation 0 ufrag v6v6',
        sdpMid: 'data', sdpMLineIndex: 0, usernameFragment: 'v6v6' }],
    ['without a mid: by the section index alone', description(['a=ice-ufrag:nomid']), relay,
      { candidate: 'candidate:peerrelay 1 udp 16777215 203.0.113.2 50004 typ relay generation 0 ufrag nomid',
        sdpMLineIndex: 0, usernameFragment: 'nomid' }],
    ['a description without an ICE round -> none', description(['m=audio 9 UDP/TLS/RTP/SAVPF 111']), relay, null],
    ['no SDP at all -> none', { type: 'rollback' }, relay, null],
  ];
  for (const [name, d, r, expected] of cases) {
    it(name, () => assert.deepEqual(peerRelayCandidate(d, r), expected));
  }
  it('is a relay candidate that readdressing leaves as it is', () => {
    const c = peerRelayCandidate(description(['a=ice-ufrag:Xy7q']), relay)!;
    assert.deepEqual(readdressRemoteCandidate(c, relay), c);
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

describe('RelayWiring', () => {
  const next: LoopbackRelay = {
    ...relay, generation: 2,
    credentials: { ...relay.credentials, port: 41000 },
    advertisedLocalEndpoint: { type: 'srflx', address: '203.0.113.1', port: 52000, transport: 'udp' },
    selectedRemoteEndpoint: { type: 'srflx', address: '203.0.113.2', port: 50009, transport: 'udp' },
  };
  const offer = (ufrag: string, candidates: string[] = []) => ({
    type: 'offer', sdp: ['v=0', `a=ice-ufrag:${ufrag}`, ...candidates.map((c) => `a=${c}`), ''].join('\r\n'),
  });
  const cand = (port: number, ufrag: string) => ({
    candidate: `candidate:1 1 udp 9 203.0.113.2 ${port} typ relay raddr 127.0.0.1 rport 5 generation 0 ufrag ${ufrag}`,
    sdpMid: '0', usernameFragment: ufrag,
  });

  /** A peer connection that records what is done to it, and reports a selected local candidate. */
  function recorder(selected?: Record<string, unknown>) {
    const calls: string[] = [];
    const pc = {
      setConfiguration: (c: { iceServers: Array<{ urls: string[] }> }) => {
        calls.push(`config ${c.iceServers[0]!.urls[0]}`);
      },
      restartIce: () => {
        calls.push('restartIce');
      },
      setRemoteDescription: async (d: { sdp?: string }) => {
        calls.push(`sRD ${/ice-ufrag:(\S+)/.exec(d.sdp ?? '')?.[1]} ${/ (\d+) typ/.exec(d.sdp ?? '')?.[1] ?? '-'}`);
      },
      addIceCandidate: async (c: { candidate?: string }) => {
        const [, foundation, port] = /^candidate:(\S+) .* (\d+) typ/.exec(c.candidate ?? '') ?? [];
        calls.push(c.candidate === '' ? 'add end' : `add ${port} ${foundation === 'peerrelay' ? 'ours' : 'theirs'}`);
      },
      getStats: async () => new Map<string, Record<string, unknown>>([
        ['T', { id: 'T', type: 'transport', selectedCandidatePairId: 'P' }],
        ['P', { id: 'P', type: 'candidate-pair', localCandidateId: 'L' }],
        ['L', { id: 'L', type: 'local-candidate', ...selected }],
      ]),
    };
    return { pc, calls };
  }

  it('moves the configuration before the restart; a new round adopts the new relay with its own candidate', async () => {
    const { pc, calls } = recorder();
    const wiring = new RelayWiring(pc, relay);
    await wiring.setRemoteDescription(offer('one', [cand(50002, 'one').candidate]));
    await wiring.addRemoteCandidate(cand(50003, 'one')); // the round's candidate is in already
    await wiring.addRemoteCandidate({ candidate: '', sdpMid: '0', usernameFragment: 'one' }); // end of them
    wiring.move(next, true);
    await wiring.addRemoteCandidate(cand(50006, 'two')); // before its round's description
    assert.equal(wiring.relay, relay);
    await wiring.setRemoteDescription(offer('two'));
    assert.equal(wiring.relay, next);
    await wiring.addRemoteCandidate(cand(50003, 'one')); // a late one of the old round: dropped
    await wiring.setRemoteDescription(offer('two')); // the same round again: nothing added
    assert.deepEqual(calls, [
      'sRD one 50004', 'add 50004 ours', 'add end',
      'config turn:127.0.0.1:41000?transport=udp', 'restartIce',
      'sRD two -', 'add 50009 ours', 'sRD two -',
    ]);
  });

  it('the other side configures the next relay at the restart offer, right before applying it', async () => {
    const { pc, calls } = recorder();
    const wiring = new RelayWiring(pc, relay);
    await wiring.setRemoteDescription(offer('one'));
    wiring.move(next, false);
    assert.deepEqual(calls, ['sRD one -', 'add 50004 ours'],
      'nothing yet: a changed configuration would ask for a restart of its own');
    await wiring.setRemoteDescription({ type: 'offer', sdp: offer('one').sdp });
    assert.equal(wiring.relay, relay, 'a renegotiation of the same ICE round');
    await wiring.setRemoteDescription(offer('two'));
    assert.equal(wiring.relay, next);
    assert.deepEqual(calls, ['sRD one -', 'add 50004 ours', 'sRD one -', 'config turn:127.0.0.1:41000?transport=udp',
      'sRD two -', 'add 50009 ours']);
  });

  const selections: Array<[string, Record<string, unknown> | undefined, boolean]> = [
    ['by the server the candidate came from', { url: 'turn:127.0.0.1:41000?transport=udp', address: '1.1.1.1', port: 1 }, true],
    ['on the old relay\'s server', { url: 'turn:127.0.0.1:37590?transport=udp', address: '203.0.113.1', port: 52000 }, false],
    ['by the relayed address, without a server', { address: '203.0.113.1', port: 52000 }, true],
    ['another relayed address', { address: '203.0.113.1', port: 51013 }, false],
  ];
  for (const [name, selected, over] of selections) {
    it(`isOver: a selected local candidate ${name} -> ${over}`, async () => {
      assert.equal(await new RelayWiring(recorder(selected).pc, relay).isOver(next), over);
    });
  }
});
