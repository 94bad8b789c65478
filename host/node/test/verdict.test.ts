// The early verdict: a NAT's mapping as STUN answers and descriptors show
// it, the kind of each side, the verdict on pairs of descriptors (every cell
// of the NAT matrix, as the engine publishes its candidates there), and the
// session's "no-direct-route" event against the kit's stand-in engine.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import type { Endpoint } from '../src/descriptor.js';
import { DirectEngine, type DirectSession } from '../src/engine.js';
import { DirectCall } from '../src/renewal.js';
import {
  type Route, type RouteVerdict, type SideKind, judgeDescriptorMapping, judgeObservedMapping, judgeRoute,
  profileFromEndpoints, reachOf,
} from '../src/verdict.js';

const host = (address: string, port = 5000): Endpoint => ({ type: 'host', address, port, transport: 'udp' });
const srflx = (address: string, port: number): Endpoint => ({ type: 'srflx', address, port, transport: 'udp' });
const portMap = (address: string, port: number): Endpoint =>
  ({ type: 'port-map', address, port, transport: 'udp', mappingProtocol: 'pcp' });
const globalV6 = (address: string): Endpoint => ({ type: 'global-v6', address, port: 5000, transport: 'udp' });
const run = (address: string, from: number, count: number, step = 1): Endpoint[] =>
  Array.from({ length: count }, (_, i) => srflx(address, from + i * step));

describe('judgeObservedMapping', () => {
  const at = (...ports: number[]) => ports.map((port) => ({ address: '203.0.113.1', port }));
  const cases: Array<[string, Array<{ address: string; port: number }>, string, number?]> = [
    ['no answer', [], 'unknown'],
    ['one answer', at(40000), 'unknown'],
    ['two answers that disagree on the address', [{ address: '203.0.113.1', port: 1 }, { address: '203.0.113.9', port: 1 }],
      'unknown'],
    ['a local address', [{ address: '192.0.2.2', port: 5000 }, { address: '192.0.2.2', port: 5000 }], 'no-nat'],
    ['a local IPv6 address in another spelling', [{ address: '2001:DB8:0::7', port: 9 }, { address: '2001:db8::7', port: 9 }],
      'no-nat'],
    ['the same port twice', at(40000, 40000), 'endpoint-independent'],
    ['the same port four times', at(7, 7, 7, 7), 'endpoint-independent'],
    ['two ports one up', at(50000, 50001), 'sequential', 1],
    ['two ports one down', at(50001, 50000), 'sequential', -1],
    ['two ports two apart (no prediction from two)', at(50000, 50002), 'random'],
    ['three ports two apart', at(910, 908, 906), 'sequential', -2],
    ['four ports four apart', at(100, 104, 108, 112), 'sequential', 4],
    ['steps of five', at(100, 105, 110), 'random'],
    ['steps of one, then two', at(100, 101, 103), 'random'],
    ['a repeat among new ports', at(100, 100, 101), 'random'],
    ['far apart', at(31234, 50871), 'random'],
  ];
  for (const [name, observed, mapping, step] of cases) {
    it(`${name}: ${mapping}${step === undefined ? '' : ` step ${step}`}`, () => {
      const judged = judgeObservedMapping(observed, ['192.0.2.2', '2001:db8::7', '127.0.0.1']);
      assert.deepEqual([judged.mapping, judged.step], [mapping, step]);
    });
  }
});

describe('judgeDescriptorMapping', () => {
  const cases: Array<[string, Endpoint[], string, number?]> = [
    ['no srflx candidate', [host('192.168.1.2')], 'unknown'],
    ['one srflx candidate', [srflx('203.0.113.1', 5000), host('192.168.1.2')], 'endpoint-independent'],
    ['two observed and four predicted ports, ranked', [...run('203.0.113.2', 50000, 6), host('198.51.100.2')],
      'sequential', 1],
    ['a downward run, in any order', [...run('203.0.113.2', 496, 6)].reverse(), 'sequential', 1],
    ['three observed at step 2 and their predictions', run('203.0.113.2', 900, 7, 2), 'sequential', 2],
    ['two ports that follow no step', [srflx('203.0.113.1', 31234), srflx('203.0.113.1', 50871)], 'random'],
    ['two ports two apart (nothing was predicted)', [srflx('203.0.113.1', 500), srflx('203.0.113.1', 502)], 'random'],
    ['two external addresses', [srflx('203.0.113.1', 5000), srflx('203.0.113.9', 5000)], 'unknown'],
  ];
  for (const [name, endpoints, mapping, step] of cases) {
    it(`${name}: ${mapping}`, () => {
      const judged = judgeDescriptorMapping(endpoints);
      assert.deepEqual([judged.mapping, judged.step], [mapping, step]);
    });
  }
});

describe('profileFromEndpoints: the kind of a side', () => {
  const cases: Array<[string, Endpoint[], SideKind, (4 | 6)?]> = [
    ['a public IPv4 host whose srflx the engine merged into it', [host('198.51.100.2')], 'public', 4],
    ['a host of a public range behind a NAT (as in the lab)', [srflx('203.0.113.1', 40000), host('192.0.2.2')],
      'endpoint-independent', 4],
    ['a private host without any srflx', [host('192.168.1.2')], 'unknown', 4],
    ['a gateway mapping on a random-port NAT', [portMap('203.0.113.1', 6000), srflx('203.0.113.1', 1), srflx('203.0.113.1', 9),
      host('192.168.1.2')], 'mapped', 4],
    ['a global IPv6 address', [globalV6('2001:470::5'), host('fd00::5')], 'public', 6],
    ['a documentation IPv6 host only', [host('2001:db8::5')], 'unknown', 6],
  ];
  for (const [name, endpoints, kind, family] of cases) {
    it(`${name}: ${kind}`, () => {
      const p = profileFromEndpoints(endpoints);
      assert.deepEqual([p.kind, p.family], [kind, family]);
    });
  }
});

// The candidates an engine publishes behind each router of the NAT lab:
// host a 192.0.2.2 behind 203.0.113.1, host b 198.51.100.2 behind 203.0.113.2
// (both in ranges that count as public, as in the lab).
type Mode = 'cone' | 'seq' | 'random' | 'public';
function published(side: 'a' | 'b', mode: Mode, gateway = false): Endpoint[] {
  const lan = side === 'a' ? '192.0.2.2' : '198.51.100.2';
  const wan = side === 'a' ? '203.0.113.1' : '203.0.113.2';
  const nat: Record<Mode, Endpoint[]> = {
    cone: [srflx(wan, 41000)],
    seq: run(wan, side === 'a' ? 40000 : 50000, 6),
    random: [srflx(wan, 3738), srflx(wan, 52870)],
    public: [],
  };
  // A cone NAT's gateway maps the srflx port itself, which the engine then
  // publishes once, as the srflx candidate.
  const mapped = gateway && mode !== 'public' && mode !== 'cone' ? [portMap(wan, 45000)] : [];
  return [...mapped, ...nat[mode], host(lan, 41000)];
}

describe('judgeRoute on the NAT matrix', () => {
  const modes: Mode[] = ['cone', 'seq', 'random', 'public'];
  // Gateways off: what the design reaches (docs/nat-matrix.md).
  const off: Record<string, Route> = {
    'cone/cone': 'direct', 'cone/seq': 'direct', 'cone/random': 'none', 'cone/public': 'direct',
    'seq/seq': 'none', 'seq/random': 'none', 'seq/public': 'direct',
    'random/random': 'none', 'random/public': 'direct', 'public/public': 'direct',
  };
  for (const [i, a] of modes.entries()) {
    for (const b of modes.slice(i)) {
      for (const gateway of [false, true]) {
        const want = gateway ? 'direct' : off[`${a}/${b}`]!;
        it(`${a} / ${b}, gateways ${gateway ? 'on' : 'off'}: ${want}, the same from either side`, () => {
          const pa = profileFromEndpoints(published('a', a, gateway));
          const pb = profileFromEndpoints(published('b', b, gateway));
          assert.equal(judgeRoute(pa, pb).route, want);
          assert.equal(judgeRoute(pb, pa).route, want);
        });
      }
    }
  }
});

describe('judgeRoute beyond the matrix', () => {
  const p = profileFromEndpoints;
  const cases: Array<[string, Endpoint[], Endpoint[], Route, boolean?]> = [
    ['a gateway mapping on the random side alone', published('a', 'cone'), published('b', 'random', true), 'direct'],
    ['a gateway mapping on one of two sequential NATs', published('a', 'seq', true), published('b', 'seq'), 'direct'],
    ['two random-port NATs behind one public address', published('a', 'random'),
      [srflx('203.0.113.1', 61000), srflx('203.0.113.1', 7000), host('192.168.1.3')], 'undecided'],
    ['a side whose mapping no STUN answer showed', [host('192.168.1.2')], published('b', 'random'), 'undecided'],
    ['an IPv4 session against an IPv6 one', published('a', 'cone'), [globalV6('2001:470::5')], 'none'],
    ['global IPv6 on both sides', [globalV6('2001:470::5')], [globalV6('2001:470::6'), host('fd00::6')], 'direct'],
    ['port spray: random meets cone-like', published('a', 'random'), published('b', 'cone'), 'direct', true],
    ['port spray: random still misses sequential', published('a', 'random'), published('b', 'seq'), 'none', true],
    ['port spray: two random-port NATs still miss', published('a', 'random'), published('b', 'random'), 'none', true],
  ];
  for (const [name, a, b, want, portSpray] of cases) {
    it(`${name}: ${want}`, () => {
      const verdict = judgeRoute(p(a), p(b), portSpray ? { portSpray } : {});
      assert.equal(verdict.route, want, verdict.reason);
      assert.equal(judgeRoute(p(b), p(a), portSpray ? { portSpray } : {}).route, want);
    });
  }

  it('a "none" names both kinds and the reason', () => {
    const verdict = judgeRoute(profileFromEndpoints(published('a', 'seq')), profileFromEndpoints(published('b', 'random')));
    assert.deepEqual([verdict.local.kind, verdict.remote.kind], ['sequential', 'random']);
    assert.match(verdict.local.text, /sequential NAT .*step 1/);
    assert.match(verdict.remote.text, /random-port NAT/);
    assert.match(verdict.reason, /random-port NAT without a gateway mapping/);
  });
});

describe('reachOf: the kinds of peer a network meets', () => {
  const cases: Array<[Mode, boolean, boolean, SideKind[]]> = [
    ['public', false, false, ['public', 'mapped', 'endpoint-independent', 'sequential', 'random']],
    ['random', true, false, ['public', 'mapped', 'endpoint-independent', 'sequential', 'random']],
    ['cone', false, false, ['public', 'mapped', 'endpoint-independent', 'sequential']],
    ['cone', false, true, ['public', 'mapped', 'endpoint-independent', 'sequential', 'random']],
    ['seq', false, false, ['public', 'mapped', 'endpoint-independent']],
    ['seq', false, true, ['public', 'mapped', 'endpoint-independent']],
    ['random', false, false, ['public', 'mapped']],
    ['random', false, true, ['public', 'mapped', 'endpoint-independent']],
  ];
  for (const [mode, gateway, portSpray, reaches] of cases) {
    it(`${mode}${gateway ? ' with a gateway mapping' : ''}${portSpray ? ', port spray on' : ''}: ${reaches.join(', ')}`, () => {
      const reach = reachOf(profileFromEndpoints(published('a', mode, gateway)), { portSpray });
      assert.deepEqual(reach.reaches, reaches);
      assert.equal(reach.reaches.length + reach.unreachable.length, 5);
    });
  }
});

describe('the session\'s early verdict', () => {
  const FAKE = fileURLToPath(new URL('./fake-engine.js', import.meta.url));
  const CAP = Buffer.alloc(32, 3).toString('base64url');

  async function session(endpoints: Endpoint[]): Promise<{ engine: DirectEngine; session: DirectSession }> {
    const engine = await DirectEngine.spawn({
      executable: process.execPath, args: [FAKE], env: { ...process.env, FAKE_ENGINE_ENDPOINTS: JSON.stringify(endpoints) },
    });
    const s = engine.start({ peerId: 'bob', localId: 'alice', localIncarnation: 'inc-a', peerIncarnation: 'inc-b',
      generation: 2, ttlMs: 60_000, stunUrls: ['stun:192.0.2.10:3478'] });
    await new Promise((resolve) => s.once('signal', resolve));
    return { engine, session: s };
  }
  const peer = (endpoints: Endpoint[]) => ({
    v: 1, type: 'native-direct-signal', state: 'descriptor', from: 'bob', to: 'alice', fromIncarnationId: 'inc-b',
    toIncarnationId: 'inc-a', attemptToken: 'bob-attempt', generation: 2, expiresAt: Date.now() + 30_000,
    eventId: 'bob-event', capability: CAP, endpoints,
  });

  it('reports a pair that no route can join at once, and still takes the relay that comes', async () => {
    const { engine, session: s } = await session(published('a', 'seq'));
    const events: string[] = [];
    const verdict = new Promise<RouteVerdict>((resolve) => s.on('no-direct-route', (v) => {
      events.push('no-direct-route');
      resolve(v);
    }));
    s.on('relay', () => events.push('relay'));
    assert.equal(s.verdict, undefined);
    assert.equal(s.remoteSignal(peer(published('b', 'random'))), 'delivered');
    const v = await verdict;
    assert.deepEqual([v.route, v.local.kind, v.remote.kind], ['none', 'sequential', 'random']);
    assert.equal(s.verdict, v);
    // The stand-in connects anyway: the verdict does not end the session.
    if (s.state !== 'connected') await new Promise((resolve) => s.once('relay', resolve));
    assert.deepEqual(events, ['no-direct-route', 'relay']);
    await engine.close();
  });

  it('judges with port spray when the start names the extension', async () => {
    const engine = await DirectEngine.spawn({
      executable: process.execPath, args: [FAKE],
      env: { ...process.env, FAKE_ENGINE_ENDPOINTS: JSON.stringify(published('a', 'cone')) },
    });
    const s = engine.start({ peerId: 'bob', localId: 'alice', localIncarnation: 'inc-a', peerIncarnation: 'inc-b',
      generation: 2, ttlMs: 60_000, stunUrls: ['stun:192.0.2.10:3478'], extensions: ['port-spray'] });
    await new Promise((resolve) => s.once('signal', resolve));
    s.remoteSignal(peer(published('b', 'random')));
    await new Promise((resolve) => s.once('relay', resolve));
    assert.equal(s.verdict?.route, 'direct');
    await engine.close();
  });

  it('reaches the app of a DirectCall with the generation it judged', async () => {
    const call = await DirectCall.open({
      spawn: { executable: process.execPath, args: [FAKE],
        env: { ...process.env, FAKE_ENGINE_ENDPOINTS: JSON.stringify(published('a', 'seq')) } },
      start: { peerId: 'bob', localId: 'alice', localIncarnation: 'inc-a', peerIncarnation: 'inc-b', ttlMs: 60_000,
        stunUrls: ['stun:192.0.2.10:3478'] },
    });
    const heard = new Promise<[number, RouteVerdict]>((resolve) => call.on('no-direct-route', (g, v) => resolve([g, v])));
    await new Promise((resolve) => call.once('signal', resolve));
    assert.equal(call.remoteSignal({ ...peer(published('b', 'random')), generation: 1 }), 'delivered');
    const [generation, verdict] = await heard;
    assert.equal(generation, 1);
    assert.equal(verdict.route, 'none');
    await call.close();
  });

  it('says nothing for a pair the design joins, and keeps its verdict', async () => {
    const { engine, session: s } = await session(published('a', 'cone'));
    let told = false;
    s.on('no-direct-route', () => {
      told = true;
    });
    s.remoteSignal(peer(published('b', 'seq')));
    await new Promise((resolve) => s.once('relay', resolve));
    assert.equal(told, false);
    assert.equal(s.verdict?.route, 'direct');
    await engine.close();
  });
});
