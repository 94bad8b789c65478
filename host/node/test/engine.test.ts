// The kit's process handling against a stand-in engine (fake-engine.ts):
// the hello, sessions and their events, the checks that keep a refused line
// from ever being written, and what every session learns when the engine ends.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { decodeSignal } from '../src/descriptor.js';
import { type DirectSession, DirectEngine, type EngineExit, type StartOptions } from '../src/engine.js';

const FAKE = fileURLToPath(new URL('./fake-engine.js', import.meta.url));
const CAP = Buffer.alloc(32, 9).toString('base64url');
const dir = mkdtempSync(join(tmpdir(), 'hostkit-test-'));
after(() => rmSync(dir, { recursive: true, force: true }));
let runs = 0;

interface Fake {
  engine: DirectEngine;
  /** The command lines the fake has read so far, parsed. */
  commands: () => Array<Record<string, unknown>>;
}

async function fake(env: Record<string, string> = {}, clock?: () => number): Promise<Fake> {
  const log = join(dir, `commands-${++runs}`);
  const engine = await DirectEngine.spawn({
    executable: process.execPath, args: [FAKE], platform: 'desktop', env: { ...process.env, FAKE_ENGINE_LOG: log, ...env },
    ...(clock ? { clock } : {}),
  });
  const commands = () => {
    try {
      return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  return { engine, commands };
}

/** Resolves with the arguments of a session's next event of a kind. */
function next<K extends 'signal' | 'status' | 'relay' | 'end'>(session: DirectSession, event: K):
  Promise<Parameters<Parameters<DirectSession['once']>[1]>> {
  return new Promise((resolve) => session.once(event, ((...args: unknown[]) => resolve(args as never)) as never));
}

const options = (peerId: string, extra: Partial<StartOptions> = {}): StartOptions => ({
  peerId, localId: 'me', localIncarnation: 'inc-me', peerIncarnation: `inc-${peerId}`, generation: 4, ttlMs: 60_000,
  stunUrls: ['stun:192.0.2.10:3478'], ...extra,
});

/** What the peer's host would relay for a session: its descriptor, to us. */
function peerDescriptor(s: DirectSession, change: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    v: 1, type: 'native-direct-signal', state: 'descriptor', from: s.peerId, to: s.localId,
    fromIncarnationId: s.peerIncarnation, toIncarnationId: s.localIncarnation, attemptToken: 'peer-attempt',
    generation: s.generation, expiresAt: Date.now() + 30_000, eventId: 'peer-event', capability: CAP,
    endpoints: [{ type: 'srflx', address: '203.0.113.2', port: 50002, transport: 'udp' }], ...change,
  };
}

describe('spawn', { timeout: 30_000 }, () => {
  it('says hello with a fresh token and resolves on the acknowledgement', async () => {
    const { engine, commands } = await fake();
    await engine.status();
    const [hello] = commands();
    assert.deepEqual(Object.keys(hello!), ['v', 'type', 'token', 'platform', 'engine', 'policy']);
    assert.match(String(hello!['token']), /^[A-Za-z0-9_-]{64}$/);
    assert.equal(engine.version, '0.1.0');
    const other = await fake();
    assert.notEqual(other.commands()[0]!['token'], hello!['token']);
    await Promise.all([engine.close(), other.engine.close()]);
  });

  it('sets the three gate variables over whatever the environment says', async () => {
    const { engine } = await fake({ ORBELUNE_DIRECT_ONLY: 'true', ORBELUNE_CONTROL_TRANSPORT: 'STDIO' });
    assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
    assert.deepEqual(await engine.close(), { code: 0, signal: null, reason: 'end of output', stderr: '' });
  });

  // [case, environment, executable, message, how the process ended]
  const refusals: Array<[string, Record<string, string>, string | undefined, RegExp,
    Pick<EngineExit, 'code' | 'signal' | 'stderr'>]> = [
    ['an engine that ends at the hello', { FAKE_ENGINE_HELLO: 'exit' }, undefined,
      /exited with status 0 without acknowledging the hello/, { code: 0, signal: null, stderr: '' }],
    ['an engine whose loader fails', { FAKE_ENGINE_HELLO: 'loader' }, undefined,
      /exited with status 127; its standard error: .*error while loading shared libraries: libexample\.so\.1$/,
      { code: 127, signal: null, stderr: 'orbelune-direct: error while loading shared libraries: libexample.so.1\n' }],
    ['an engine that crashes', { FAKE_ENGINE_HELLO: 'crash' }, undefined, /was ended by SIGKILL/,
      { code: null, signal: 'SIGKILL', stderr: '' }],
    ['an answer that is not JSON', { FAKE_ENGINE_HELLO: 'garbage' }, undefined, /not JSON.*ended by SIGKILL/,
      { code: null, signal: 'SIGKILL', stderr: '' }],
    ['an answer with another token', { FAKE_ENGINE_HELLO: 'other-token' }, undefined, /token differs/,
      { code: null, signal: 'SIGKILL', stderr: '' }],
    ['a missing executable', {}, '/nonexistent/orbelune-direct', /could not run .*ENOENT/,
      { code: null, signal: null, stderr: '' }],
  ];
  for (const [name, env, executable, message, ended] of refusals) {
    it(`rejects ${name}, saying how it ended`, async () => {
      await assert.rejects(DirectEngine.spawn({
        executable: executable ?? process.execPath, args: executable ? [] : [FAKE], platform: 'desktop',
        env: { ...process.env, ...env },
      }), (err: Error & { code?: string; exit?: EngineExit }) => {
        assert.equal(err.code, 'engine-refused');
        assert.match(err.message, message);
        const { code, signal, stderr } = err.exit!;
        assert.deepEqual({ code, signal, stderr }, ended);
        return true;
      });
    });
  }

  it('runs the engine that ORBELUNE_DIRECT_ENGINE names when given no executable', async () => {
    const wrapper = join(dir, 'engine-wrapper');
    const log = join(dir, 'commands-override');
    writeFileSync(wrapper, `#!/bin/sh\nexec '${process.execPath}' '${FAKE}'\n`, { mode: 0o755 });
    const engine = await DirectEngine.spawn({ env: { ...process.env, ORBELUNE_DIRECT_ENGINE: wrapper, FAKE_ENGINE_LOG: log } });
    assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
    assert.equal(JSON.parse(readFileSync(log, 'utf8').split('\n')[0]!).platform, 'desktop');
    assert.equal((await engine.close()).code, 0);
    await assert.rejects(DirectEngine.spawn({ env: { ORBELUNE_DIRECT_ENGINE: join(dir, 'none') } }),
      (err: Error & { code?: string }) => err.code === 'engine-not-found' && err.message.includes(join(dir, 'none')));
  });
});

describe('sessions', { timeout: 60_000 }, () => {
  it('start: events in order, the descriptor to relay, the state', async () => {
    const { engine, commands } = await fake();
    const session = engine.start(options('peer-b'));
    assert.equal(session.state, 'starting');
    const statuses: unknown[] = [];
    session.on('status', (...a) => statuses.push(a));
    const [signal] = await next(session, 'signal');
    await engine.status(); // every line so far has reached the fake
    assert.deepEqual(statuses, [['probing', null]]);
    assert.equal(session.state, 'gathering');
    assert.equal((signal as { state: string }).state, 'descriptor');
    const start = commands()[1]!;
    assert.equal(start['type'], 'native-direct-start-v1');
    assert.equal(start['capability'], session.capability);
    assert.match(session.capability, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(start['expiresAt'], session.expiresAt);
    assert.deepEqual(commands().slice(2).map((c) => c['type']),
      ['native-direct-status-request-v1', 'native-direct-status-request-v1']);
    await engine.close();
  });

  it('a start that made no session ends "not-started" and frees the peer', async () => {
    const { engine } = await fake();
    const session = engine.start(options('silent-1'));
    assert.deepEqual(await next(session, 'end'), ['not-started']);
    assert.equal(engine.session('silent-1'), undefined);
    engine.start(options('silent-1'));
    await engine.close();
  });

  it('a failure reported by the engine ends the session with its reason', async () => {
    const { engine } = await fake();
    const statuses: unknown[] = [];
    engine.on('status', (...a) => statuses.push(a));
    const session = engine.start(options('expire-1'));
    assert.deepEqual(await next(session, 'end'), ['descriptor-expired']);
    assert.equal(session.endReason, 'descriptor-expired');
    await engine.status(); // the engine-wide pair follows the peer's
    assert.deepEqual(statuses, [['probing', null], ['unavailable', 'descriptor-expired']]);
    await engine.close();
  });

  it('one session per peer and six at most, refused before anything is written', async () => {
    const { engine, commands } = await fake();
    const sessions = ['p1', 'p2', 'p3', 'p4', 'p5', 'p6'].map((p) => engine.start(options(p)));
    await engine.status();
    const written = commands().length;
    assert.throws(() => engine.start(options('p7')), { code: 'session-limit' });
    assert.throws(() => engine.start(options('p3', { generation: 5 })), { code: 'session-exists' });
    assert.throws(() => engine.start(options('p8', { ttlMs: 120_001 })), { code: 'invalid-argument' });
    assert.throws(() => engine.start(options('p8', { ttlMs: 999 })), { code: 'invalid-argument' });
    assert.throws(() => engine.start(options('me')), { code: 'invalid-argument' });
    assert.equal(commands().length, written);
    assert.ok(sessions[2]!.retire() !== null);
    engine.start(options('p3', { generation: 5 }));
    await engine.status();
    assert.deepEqual(commands().slice(written).map((c) => c['type']), [
      'native-direct-retire-v1', 'native-direct-start-v1', 'native-direct-status-request-v1',
      'native-direct-status-request-v1',
    ]);
    await engine.close();
  });

  it('the peer descriptor: delivered once, then the route; repeats ignored; a retire ends the session', async () => {
    const { engine, commands } = await fake();
    const session = engine.start(options('peer-b'));
    await next(session, 'signal');
    const relayed = next(session, 'relay');
    const connected = new Promise<void>((resolve) => session.on('status', (s) => s === 'connected' && resolve()));
    assert.equal(engine.remoteSignal(JSON.stringify(peerDescriptor(session))), 'delivered');
    const [relay] = await relayed;
    assert.equal((relay as { credentials: { port: number } }).credentials.port, 40004);
    await connected;
    assert.equal(session.state, 'connected');
    assert.equal(session.relay, relay);
    const sent = commands().find((c) => c['type'] === 'native-direct-remote-signal-v1')!;
    assert.equal(sent['peerId'], 'peer-b');
    assert.equal(sent['generation'], 4);
    assert.equal((sent['signal'] as Record<string, unknown>)['capability'], CAP);

    const written = commands().length;
    assert.equal(session.remoteSignal(peerDescriptor(session, { eventId: 'again' })), 'ignored');
    const selected = peerDescriptor(session, {
      state: 'probe-selected', endpoints: [{ type: 'srflx', address: '203.0.113.2', port: 50002, transport: 'udp' },
        { type: 'srflx', address: '203.0.113.1', port: 40000, transport: 'udp' }],
    });
    // The peer's selected pair reaches the engine once: it names where the peer reaches this side.
    assert.equal(session.remoteSignal(selected), 'delivered');
    assert.equal(session.remoteSignal({ ...selected, eventId: 'again' }), 'ignored');
    assert.throws(() => session.remoteSignal(peerDescriptor(session, { capability: 'A'.repeat(43) })),
      { code: 'foreign-signal' });
    assert.throws(() => session.remoteSignal(peerDescriptor(session, { attemptToken: 'other' })),
      { code: 'foreign-signal' });
    await engine.status();
    assert.deepEqual(commands().slice(written).map((c) => [c['type'], (c['signal'] as { state?: string })?.state]), [
      ['native-direct-remote-signal-v1', 'probe-selected'], ['native-direct-status-request-v1', undefined],
    ]);

    const { endpoints: _, ...retire } = peerDescriptor(session, { state: 'retire' });
    const ended = next(session, 'end');
    assert.equal(session.remoteSignal(retire), 'retired');
    assert.deepEqual(await ended, ['generation-retired']);
    await engine.status();
    assert.deepEqual(commands().slice(written + 2).map((c) => [c['type'], c['peerId'], c['generation']]), [
      ['native-direct-retire-v1', 'peer-b', 4], ['native-direct-status-request-v1', undefined, undefined],
    ]);
    assert.throws(() => session.remoteSignal(retire), { code: 'stale-signal' });
    await engine.close();
  });

  it('signals the engine would refuse are dropped with an error and nothing is written', async () => {
    let now = Date.now();
    const { engine, commands } = await fake({}, () => now);
    const session = engine.start(options('peer-b'));
    await next(session, 'signal');
    await engine.status(); // every line so far has reached the fake
    const written = commands().length;
    const { endpoints: _, ...retire } = peerDescriptor(session, { state: 'retire' });
    const cases: Array<[string, unknown, string, 'engine' | 'session']> = [
      ['from another party', peerDescriptor(session, { from: 'peer-c' }), 'no-session', 'engine'],
      ['from another party, to this session', peerDescriptor(session, { from: 'peer-c' }), 'foreign-signal', 'session'],
      ['to another party', peerDescriptor(session, { to: 'someone' }), 'foreign-signal', 'session'],
      ['of another generation', peerDescriptor(session, { generation: 5 }), 'stale-signal', 'session'],
      ['from another incarnation of the peer', peerDescriptor(session, { fromIncarnationId: 'inc-old' }),
        'stale-signal', 'session'],
      ['to another incarnation of this host', peerDescriptor(session, { toIncarnationId: 'inc-old' }),
        'stale-signal', 'session'],
      ['with the incarnations not swapped', peerDescriptor(session, {
        fromIncarnationId: session.localIncarnation, toIncarnationId: session.peerIncarnation }), 'stale-signal', 'session'],
      ['expired', peerDescriptor(session, { expiresAt: now }), 'stale-signal', 'session'],
      ['expiring before the engine could use it', peerDescriptor(session, { expiresAt: now + 900 }),
        'stale-signal', 'session'],
      ['a retire before the peer descriptor', retire, 'stale-signal', 'session'],
      ['a probe-selected before the peer descriptor', peerDescriptor(session, { state: 'probe-selected', endpoints: [
        { type: 'host', address: '192.0.2.1', port: 1, transport: 'udp' },
        { type: 'host', address: '192.0.2.2', port: 2, transport: 'udp' }] }), 'stale-signal', 'session'],
      ['with a capability that is no encoding', peerDescriptor(session, { capability: `${'A'.repeat(42)}B` }),
        'invalid-signal', 'session'],
      ['with an endpoint the engine refuses', peerDescriptor(session, {
        endpoints: [{ type: 'srflx', address: '10.0.0.1', port: 1, transport: 'udp' }] }), 'invalid-signal', 'session'],
      ['with an unknown member', { ...peerDescriptor(session), hint: 1 }, 'invalid-signal', 'session'],
      ['that is no JSON', '{"v":1', 'invalid-signal', 'engine'],
    ];
    for (const [name, signal, code, via] of cases) {
      assert.throws(() => (via === 'engine' ? engine : session).remoteSignal(signal), { code }, name);
    }
    // The session itself about to expire.
    now = session.expiresAt - 500;
    assert.throws(() => session.remoteSignal(peerDescriptor(session, { expiresAt: now + 10_000 })),
      { code: 'stale-signal' });
    assert.equal(commands().length, written);
    now = Date.now();
    assert.equal(session.remoteSignal(peerDescriptor(session)), 'delivered');
    await engine.close();
  });

  it('a relay past its lifetime: relay-ended, the session retired and ended, never "connected" again', async () => {
    const { engine, commands } = await fake();
    const session = engine.start(options('peer-b', { ttlMs: 1500 }));
    await next(session, 'signal');
    const relayed = next(session, 'relay');
    session.remoteSignal(peerDescriptor(session, { expiresAt: Date.now() + 20_000 }));
    const [relay] = await relayed;
    const order: string[] = [];
    session.on('relay-ended', (r) => order.push(`relay-ended ${r === relay} ${session.state}`));
    assert.deepEqual(await next(session, 'end'), ['relay-expired']);
    assert.deepEqual(order, ['relay-ended true ended']);
    assert.equal(session.state, 'ended');
    assert.equal(engine.session('peer-b'), undefined);
    await engine.status();
    assert.deepEqual(commands().filter((c) => c['type'] === 'native-direct-retire-v1').map((c) => c['generation']), [4]);
    engine.start(options('peer-b', { generation: 5 })); // the engine's slot for the peer is free again
    await engine.close();
  });

  it('retire gives the descriptor that retires the peer session, which the peer accepts', async () => {
    let now = Date.now();
    const { engine, commands } = await fake({}, () => now);
    const session = engine.start(options('peer-b'));
    const retire = session.retire()!;
    assert.equal(session.state, 'ended');
    const seen = decodeSignal(JSON.stringify(retire), now);
    assert.deepEqual([seen.state, seen.from, seen.to, seen.fromIncarnationId, seen.toIncarnationId, seen.attemptToken,
      seen.capability, seen.generation], ['retire', 'me', 'peer-b', 'inc-me', 'inc-peer-b', session.attemptToken,
      session.capability, 4]);
    assert.equal(retire.endpoints, undefined);
    const other = engine.start(options('peer-c'));
    now = other.expiresAt;
    assert.equal(other.retire(), null);
    assert.equal(engine.retire('nobody', 1), null);
    await engine.status();
    assert.deepEqual(commands().filter((c) => c['type'] === 'native-direct-retire-v1').map((c) => c['peerId']),
      ['peer-b', 'peer-c', 'nobody']);
    await engine.close();
  });
});

describe('engine exit', { timeout: 30_000 }, () => {
  it('every open session, every pending answer and every later call learns of it', async () => {
    const { engine } = await fake({ FAKE_ENGINE_EXIT_ON: 'native-direct-retire-v1' });
    const a = engine.start(options('peer-a'));
    const b = engine.start(options('peer-b'));
    await engine.status();
    const ends = Promise.all([next(a, 'end'), next(b, 'end')]);
    const exited = new Promise((resolve) => engine.on('exit', resolve));
    engine.retire('nobody', 1);
    const pending = engine.status();
    await assert.rejects(pending, { code: 'engine-closed' });
    assert.deepEqual(await ends, [['engine-exited'], ['engine-exited']]);
    assert.deepEqual(await exited, { code: 0, signal: null, reason: 'end of output', stderr: '' });
    assert.equal(engine.closed, true);
    assert.deepEqual(engine.sessions, []);
    assert.throws(() => engine.start(options('peer-c')), { code: 'engine-closed' });
    assert.throws(() => a.remoteSignal(peerDescriptor(a)), { code: 'engine-closed' });
    assert.throws(() => engine.status(), { code: 'engine-closed' });
    assert.deepEqual(await engine.close(), await engine.exited);
  });

  it('close ends the input; the engine exits and the sessions end', async () => {
    const { engine } = await fake();
    const session = engine.start(options('peer-b'));
    await next(session, 'signal');
    const ended = next(session, 'end');
    const exit = await engine.close();
    assert.equal(exit.code, 0);
    assert.deepEqual(await ended, ['engine-exited']);
  });

  it('output the kit cannot read ends the engine', async () => {
    const { engine } = await fake();
    const session = engine.start(options('garbage-1'));
    assert.deepEqual(await next(session, 'end'), ['engine-exited']);
    const exit = await engine.exited;
    assert.equal(exit.signal, 'SIGKILL');
    assert.match(exit.reason, /not JSON/);
  });
});
