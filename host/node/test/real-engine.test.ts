// The kit's commands against the engine itself: whatever the kit writes, the
// engine accepts (it would end at the first line it refuses), and what the
// engine writes, the kit reads. Commands that start a session run only in a
// network namespace made here: one with no address at all, where a start
// makes no session, and one with a documentation address on a veth link whose
// other end lies in the same namespace and no route out, where sessions
// gather, publish and probe into nothing.
//
// The engine is ORBELUNE_ENGINE or the normal build's build/bin/orbelune-direct.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startCommand } from '../src/commands.js';
import { decodeSignal } from '../src/descriptor.js';
import { type DirectSession, DirectEngine, type StartOptions } from '../src/engine.js';

const repo = resolve(fileURLToPath(import.meta.url), '../../../../..');
const ENGINE = process.env['ORBELUNE_ENGINE'] ?? resolve(repo, 'build/bin/orbelune-direct');
const missing = existsSync(ENGINE) ? false : `${ENGINE} is not built`;
const notRoot = process.getuid?.() === 0 ? false : 'sessions run only in a network namespace, which needs root';
const ADDRESS = '192.0.2.77';
const CAP = randomBytes(32).toString('base64url');

const namespaces: string[] = [];
after(() => {
  for (const name of namespaces) execFileSync('ip', ['netns', 'delete', name]);
});

/** A fresh namespace; with a link holding one documentation address, or with nothing. */
function namespace(withAddress: boolean): string {
  const name = `hostkit-${process.pid}-${randomBytes(3).toString('hex')}`;
  execFileSync('ip', ['netns', 'add', name]);
  namespaces.push(name);
  if (withAddress) {
    for (const argv of [['link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1'],
      ['addr', 'add', `${ADDRESS}/24`, 'dev', 'v0'], ['link', 'set', 'v0', 'up'], ['link', 'set', 'v1', 'up'],
      ['link', 'set', 'lo', 'up']]) {
      execFileSync('ip', ['-n', name, ...argv]);
    }
  }
  return name;
}

function spawnIn(ns: string | undefined, platform: 'desktop' | 'android' = 'desktop'): Promise<DirectEngine> {
  return ns === undefined ? DirectEngine.spawn({ executable: ENGINE, platform })
    : DirectEngine.spawn({ executable: 'ip', args: ['netns', 'exec', ns, ENGINE], platform });
}

/** The engine exits with 0 and has written nothing to standard error. */
async function closeClean(engine: DirectEngine): Promise<void> {
  const exit = await engine.close();
  assert.deepEqual({ code: exit.code, stderr: exit.stderr }, { code: 0, stderr: '' });
}

function next<T>(session: DirectSession, event: 'signal' | 'status' | 'end', pick: (...args: never[]) => T | undefined,
  timeoutMs = 15_000): Promise<T> {
  return new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no ${event} in ${timeoutMs} ms`)), timeoutMs);
    const listener = (...args: never[]) => {
      const value = pick(...args);
      if (value === undefined) return;
      clearTimeout(timer);
      session.off(event, listener as never);
      done(value);
    };
    session.on(event, listener as never);
  });
}

const start = (peerId: string, extra: Partial<StartOptions> = {}): StartOptions => ({
  peerId, localId: 'me', localIncarnation: 'inc-me', peerIncarnation: `inc-${peerId}`, generation: 1, ttlMs: 60_000,
  stunUrls: ['stun:192.0.2.1:3478'], ...extra,
});

describe('the engine accepts what the kit writes', { skip: missing, timeout: 120_000 }, () => {
  it('hello, status requests and retires of no session, on either platform', async () => {
    for (const platform of ['desktop', 'android'] as const) {
      const engine = await spawnIn(undefined, platform);
      assert.equal(engine.version, '0.1.0');
      assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
      assert.equal(engine.retire('nobody', 1), null);
      assert.equal(engine.retire('~&<>"\\', Number.MAX_SAFE_INTEGER), null);
      assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
      await closeClean(engine);
    }
  });

  it('starts at the edges of every rule, where no local address makes a session', { skip: notRoot }, async () => {
    const engine = await spawnIn(namespace(false));
    const edges: Array<Partial<StartOptions>> = [
      { ttlMs: 120_000 },
      { ttlMs: 1000 },
      { generation: Number.MAX_SAFE_INTEGER },
      { localId: 'm'.repeat(128), localIncarnation: '~&<>"\\!'.repeat(18), peerIncarnation: 'i'.repeat(128),
        attemptToken: 'a'.repeat(128) },
      { stunUrls: ['stun:a', 'stun:server', 'stun:server:3478', `stun:${'h'.repeat(251)}`] },
      { stunUrls: ['stun:[2001:db8::1]:3478', 'stun:[2001:db8::1]', 'stun:host:', 'stun:h"\u0001ä'] },
    ];
    for (const [i, extra] of edges.entries()) {
      const session = engine.start(start(`edge-${i}-${'p'.repeat(100)}`, extra));
      assert.equal(await next(session, 'end', (reason: string) => reason), 'not-started', JSON.stringify(extra));
    }
    assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
    // The check above means something: one value past a rule ends the engine.
    const fields = {
      from: 'me', to: 'peer-x', fromIncarnationId: 'i1', toIncarnationId: 'i2', attemptToken: 't', generation: 1,
      expiresAt: Date.now() + 60_000, eventId: 'e', capability: CAP, stunUrls: ['stun:a'],
    };
    engine.write(startCommand(engine.token, fields, Date.now()).replace('"stun:a"', '"stun:a","stun:b","stun:c","stun:d","stun:e"'));
    const exit = await engine.exited;
    assert.deepEqual([exit.code, exit.stderr, exit.reason], [0, '', 'end of output']);
  });

  it('a session: the engine publishes what the kit reads, takes the peer descriptor, the retire and six sessions',
    { skip: notRoot, timeout: 60_000 }, async () => {
      const engine = await spawnIn(namespace(true));
      const session = engine.start(start('peer-b', { generation: 3 }));
      const published = await next(session, 'signal', (d: { state: string }) => d);
      assert.equal(session.state, 'gathering');
      // The descriptor an engine publishes passes the rules of the peer's kit.
      const seen = decodeSignal(JSON.stringify(published), Date.now());
      assert.deepEqual(seen.endpoints?.map((e) => `${e.type} ${e.address}`), [`host ${ADDRESS}`]);
      assert.deepEqual([seen.from, seen.to, seen.fromIncarnationId, seen.toIncarnationId, seen.attemptToken,
        seen.capability, seen.generation, seen.expiresAt], ['me', 'peer-b', 'inc-me', 'inc-peer-b',
        session.attemptToken, session.capability, 3, session.expiresAt]);

      const peer = {
        v: 1, type: 'native-direct-signal', state: 'descriptor', from: 'peer-b', to: 'me',
        fromIncarnationId: 'inc-peer-b', toIncarnationId: 'inc-me', attemptToken: 'peer-attempt', generation: 3,
        expiresAt: Date.now() + 60_000, eventId: 'peer-event', capability: CAP,
        endpoints: [{ type: 'host', address: '192.0.2.99', port: 40000, transport: 'udp' },
          { type: 'port-map', address: '203.0.113.9', port: 40001, transport: 'udp', mappingProtocol: 'pcp' }],
      };
      // Refused in the app, one of each kind; the engine never sees them.
      assert.throws(() => session.remoteSignal({ ...peer, state: 'probe-selected' }), { code: 'stale-signal' });
      assert.throws(() => session.remoteSignal({ ...peer, toIncarnationId: 'inc-old' }), { code: 'stale-signal' });
      assert.throws(() => session.remoteSignal({ ...peer, to: 'you' }), { code: 'foreign-signal' });
      assert.throws(() => session.remoteSignal({ ...peer, capability: `${'A'.repeat(42)}B` }), { code: 'invalid-signal' });
      const probing = next(session, 'status', (status: string) => (status === 'probing' ? status : undefined));
      assert.equal(session.remoteSignal(peer), 'delivered');
      await probing;
      assert.equal(session.state, 'probing');
      assert.equal(session.remoteSignal({ ...peer, eventId: 'repeat' }), 'ignored');
      assert.deepEqual(await engine.status(), { status: 'attested', reason: null });

      // Five more sessions fill the engine; a seventh is refused in the app.
      const others = ['c', 'd', 'e', 'f', 'g'].map((p) => engine.start(start(`peer-${p}`)));
      assert.throws(() => engine.start(start('peer-h')), { code: 'session-limit' });
      assert.throws(() => engine.start(start('peer-c', { generation: 2 })), { code: 'session-exists' });
      assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
      assert.ok(others.every((s) => s.state === 'gathering'));

      // The peer retires its attempt: the session ends, the place is free.
      const { endpoints: _, ...retire } = { ...peer, state: 'retire', eventId: 'peer-retire' };
      assert.equal(session.remoteSignal(retire), 'retired');
      const again = engine.start(start('peer-b', { generation: 4 }));
      assert.ok(others[0]!.retire() !== null);
      assert.deepEqual(await engine.status(), { status: 'attested', reason: null });
      assert.equal(again.state, 'gathering');
      await closeClean(engine);
    });
});
