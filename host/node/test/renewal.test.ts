// Calls renewed under their connection, between two kits that each run two
// stand-in engines (fake-engine.ts), their signals crossing as a signalling
// service would carry them: renewal timing, the peer's side, failed
// renewals, a crashed engine, and the generations.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { DirectEngine, type LoopbackRelay, type SpawnOptions } from '../src/engine.js';
import { type CallOptions, DirectCall } from '../src/renewal.js';

const FAKE = fileURLToPath(new URL('./fake-engine.js', import.meta.url));
const dir = mkdtempSync(join(tmpdir(), 'hostkit-renewal-'));
after(() => rmSync(dir, { recursive: true, force: true }));
let runs = 0;
// Every call a test opens is closed after it, passed or failed.
const opened: DirectCall[] = [];
afterEach(async () => {
  await Promise.all(opened.splice(0).map((call) => call.close()));
});

interface Side {
  call: DirectCall;
  /** Every event of the call, in order, as text. */
  events: string[];
  /** When each event text was first seen (Unix ms). */
  seen: Map<string, number>;
  /** The start commands that this side's engines read, in order of generation. */
  starts: () => Array<Record<string, unknown>>;
}

/**
 * Two calls a and b whose signals cross. The app moves each connection to
 * every later relay at once (moves: false leaves the connection where it is).
 */
async function pair(options: { ttlMs: number; renewMarginMs?: number; env?: Record<string, string>; moves?: boolean;
  renewAttempts?: number; lost?: (from: string, signal: Record<string, unknown>) => boolean;
  engines?: (spawn: SpawnOptions) => Promise<DirectEngine[]> }): Promise<{ a: Side; b: Side }> {
  const sides: Record<string, Side> = {};
  for (const [name, peer] of [['a', 'b'], ['b', 'a']] as const) {
    const log = join(dir, `${++runs}-${name}`);
    const spawn: SpawnOptions = { executable: process.execPath, args: [FAKE], platform: 'desktop',
      env: { ...process.env, FAKE_ENGINE_LOG: log, ...options.env } };
    const opts: CallOptions = {
      spawn,
      ...(options.engines === undefined ? {} : { engines: await options.engines(spawn) }),
      start: { peerId: peer, localId: name, localIncarnation: `inc-${name}`, peerIncarnation: `inc-${peer}`,
        ttlMs: options.ttlMs, stunUrls: ['stun:192.0.2.10:3478'] },
      ...(options.renewMarginMs === undefined ? {} : { renewMarginMs: options.renewMarginMs }),
      ...(options.renewAttempts === undefined ? {} : { renewAttempts: options.renewAttempts }),
    };
    const call = await DirectCall.open(opts);
    opened.push(call);
    // The signalling service: in order, on a later turn, held until the peer
    // is there. One queue per direction keeps the order while it waits: a
    // probe-selected must not overtake the descriptor held before it.
    const queue: unknown[] = [];
    const deliver = (): void => {
      const to = sides[peer]?.call;
      if (to === undefined) {
        setTimeout(deliver, 5);
        return;
      }
      for (const d of queue.splice(0)) {
        if (to.state === 'ended') return;
        try {
          to.remoteSignal(d);
        } catch (err) {
          // One that comes too late for the engine is dropped, as an app drops it.
          if ((err as { code?: string }).code !== 'stale-signal') throw err;
        }
      }
    };
    call.on('signal', (d) => {
      if (options.lost?.(name, d as unknown as Record<string, unknown>)) return;
      if (queue.push(d) === 1) setImmediate(deliver);
    });
    const events: string[] = [];
    const seen = new Map<string, number>();
    const record = (item: string): void => {
      if (!seen.has(item)) seen.set(item, Date.now());
      events.push(item);
    };
    let first = true;
    call.on('relay', (relay: LoopbackRelay) => {
      record(`relay ${relay.generation}`);
      if (!first && options.moves !== false) setImmediate(() => call.moved(relay.generation));
      first = false;
    });
    call.on('renewing', (g, cause) => record(`renewing ${g} ${cause}`));
    call.on('renewal-failed', (g, reason) => record(`renewal-failed ${g} ${reason}`));
    call.on('relay-ended', (relay) => record(`relay-ended ${relay.generation}`));
    call.on('engine-restarted', () => record('engine-restarted'));
    call.on('end', (reason) => record(`end ${reason}`));
    const starts = () => readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((c: Record<string, unknown>) => c['type'] === 'native-direct-start-v1');
    sides[name] = { call, events, seen, starts };
  }
  const { a, b } = sides as { a: Side; b: Side };
  return { a, b };
}

// Waits for what the test claims to happen; the limit only ends a test that
// would otherwise hang, and is wide enough for four engine processes to
// start on a loaded machine.
function until(check: () => boolean, what: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const limit = setTimeout(() => {
      clearInterval(poll);
      reject(new Error(`not seen: ${what}`));
    }, 60_000);
    const poll = setInterval(() => {
      if (!check()) return;
      clearTimeout(limit);
      clearInterval(poll);
      resolve();
    }, 10);
  });
}

describe('renewal', { timeout: 240_000 }, () => {
  it('starts on its own a margin before the relay ends, on both sides, and moves before the old relay ends',
    async () => {
      const { a, b } = await pair({ ttlMs: 8000, renewMarginMs: 5000 });
      await until(() => a.call.generation === 1 && b.call.generation === 1, 'the first relay on both sides');
      // Either side's timer may start the renewal; the earlier relay sets the time.
      const firstEnds = Math.min(a.call.relay!.credentials.expiresAt, b.call.relay!.credentials.expiresAt);
      await until(() => a.call.generation === 2 && b.call.generation === 2, 'both moved to generation 2');
      const renewedAt = Math.min(...[a, b].flatMap((side) => [...side.seen].filter(([e]) => e.startsWith('renewing 2'))
        .map(([, t]) => t)));
      assert.ok(renewedAt >= firstEnds - 5000, `the timer fired ${firstEnds - renewedAt} ms before the relay's end`);
      // The carrying relay never ran out: each move retired the old generation.
      for (const side of [a, b]) {
        assert.ok(!side.events.includes('relay-ended 1'), side.events.join(', '));
        assert.equal(side.call.engines.length, 2);
        assert.equal(side.call.engines.filter((e) => e.session(side === a ? 'b' : 'a') === undefined).length, 1,
          'one engine carries, the other is the spare');
      }
      await until(() => a.call.generation === 3, 'and again, from the new relay\'s own timer');
    });

  it('engines started ahead carry the call: the first generation and the renewal run in those processes',
    async () => {
      const ahead: DirectEngine[] = [];
      const { a, b } = await pair({ ttlMs: 60_000, engines: async (spawn) => {
        const engines = await DirectCall.spawnEngines(spawn);
        ahead.push(...engines);
        return engines;
      } });
      const same = (engines: DirectEngine[], given: DirectEngine[]): boolean =>
        engines.length === 2 && engines.every((e, i) => e === given[i]);
      await until(() => a.call.state === 'connected' && b.call.state === 'connected', 'connected');
      assert.ok(same(a.call.engines, ahead.slice(0, 2)) && same(b.call.engines, ahead.slice(2)));
      a.call.renew();
      await until(() => a.call.generation === 2 && b.call.generation === 2, 'both moved to generation 2');
      assert.ok(same(a.call.engines, ahead.slice(0, 2)) && same(b.call.engines, ahead.slice(2)));
      await a.call.close();
      assert.ok(ahead.slice(0, 2).every((e) => e.closed), 'the call closed the engines it was given');
    });

  it('refuses engines it cannot own, and leaves them to the app', async () => {
    const spawn: SpawnOptions = { executable: process.execPath, args: [FAKE], platform: 'desktop',
      env: { ...process.env, FAKE_ENGINE_LOG: join(dir, `${++runs}-refused`) } };
    const [one, two] = await DirectCall.spawnEngines(spawn);
    const busy = await DirectEngine.spawn(spawn);
    const closed = await DirectEngine.spawn(spawn);
    await closed.close();
    busy.start({ peerId: 'b', localId: 'a', localIncarnation: 'inc-a', peerIncarnation: 'inc-b', generation: 1,
      ttlMs: 60_000, stunUrls: ['stun:192.0.2.10:3478'] });
    const cases: Array<[string, DirectEngine[], string]> = [
      ['one engine', [one!], 'invalid-argument'],
      ['the same engine twice', [one!, one!], 'invalid-argument'],
      ['an engine that has exited', [one!, closed], 'engine-closed'],
      ['an engine with a session of the peer', [busy, two!], 'session-exists'],
    ];
    try {
      for (const [name, engines, code] of cases) {
        await assert.rejects(DirectCall.open({ spawn, engines,
          start: { peerId: 'b', localId: 'a', localIncarnation: 'inc-a', peerIncarnation: 'inc-b', ttlMs: 60_000,
            stunUrls: ['stun:192.0.2.10:3478'] } }), { code }, name);
      }
      assert.ok([one, two, busy].every((e) => !e!.closed), 'a refused call closes nothing');
    } finally {
      await Promise.all([one, two, busy].map((e) => e!.close()));
    }
  });

  it('on demand: the peer follows a descriptor of the next generation with the original parameters', async () => {
    const { a, b } = await pair({ ttlMs: 60_000 });
    await until(() => a.call.state === 'connected' && b.call.state === 'connected', 'connected');
    assert.equal(a.call.renew(), 2);
    assert.equal(a.call.state, 'renewing');
    await until(() => a.call.generation === 2 && b.call.generation === 2, 'both moved to generation 2');
    assert.deepEqual(a.events, ['relay 1', 'renewing 2 demand', 'relay 2']);
    assert.deepEqual(b.events, ['relay 1', 'renewing 2 peer', 'relay 2']);
    const [first, second] = b.starts();
    const same = ['from', 'to', 'fromIncarnationId', 'toIncarnationId', 'stunUrls'];
    assert.deepEqual(same.map((k) => second![k]), same.map((k) => first![k]));
    assert.deepEqual([first!['generation'], second!['generation']], [1, 2]);
    assert.ok(Number(second!['expiresAt']) - Number(first!['expiresAt']) >= 0, 'the same lifetime from its own start');
    assert.notEqual(second!['capability'], first!['capability']);
  });

  it('a failed renewal is retried with a new generation while the old route keeps serving', async () => {
    const { a, b } = await pair({ ttlMs: 60_000, env: { FAKE_ENGINE_FAIL_GENERATIONS: '2' } });
    await until(() => a.call.state === 'connected' && b.call.state === 'connected', 'connected');
    a.call.renew();
    await until(() => a.call.generation === 3 && b.call.generation === 3, 'both moved to generation 3');
    // Both sides retry; whichever is first, the other follows it.
    assert.deepEqual(a.events.map((e) => e.replace('renewing 3 peer', 'renewing 3 retry')), ['relay 1',
      'renewing 2 demand', 'renewal-failed 2 direct-unavailable', 'renewing 3 retry', 'relay 3']);
    assert.ok(b.events.includes('relay 3') && !b.events.includes('relay 2'), b.events.join(', '));
  });

  it('renewals that keep failing give up after the attempts; the call ends when its relay does', async () => {
    // The first generation has most of its lifetime to connect on a loaded
    // machine; its renewals start soon after.
    const { a } = await pair({ ttlMs: 8000, renewMarginMs: 7000, renewAttempts: 2,
      env: { FAKE_ENGINE_FAIL_GENERATIONS: '2,3,4,5,6' } });
    await until(() => a.events.some((e) => e.startsWith('end')), 'the end of the call');
    assert.deepEqual(a.events.slice(-2).map((e) => e.replace(/\d+ attempts/, 'N attempts')),
      ['relay-ended 1', 'end renewal-failed after N attempts']);
    // Each side's attempts, and those it followed from the peer, are bounded.
    assert.ok(a.events.filter((e) => e.startsWith('renewal-failed')).length <= 4, a.events.join(', '));
    assert.equal(a.call.state, 'ended');
    assert.ok(!a.events.some((e) => /^relay [2-9]/.test(e)), a.events.join(', '));
    assert.throws(() => a.call.renew(), { code: 'engine-closed' });
  });

  it('a relay the peer never confirmed is a failed attempt: the call retries rather than waits for ever', async () => {
    // The first generation's probe-selected is lost both ways: each side has
    // its relay, neither hears the peer confirm it, and each session ends
    // when its relay does.
    const { a, b } = await pair({ ttlMs: 5000, renewMarginMs: 1000, renewAttempts: 2,
      lost: (_from, d) => d['generation'] === 1 && d['state'] === 'probe-selected' });
    await until(() => a.call.generation === 2 && b.call.generation === 2, 'both moved to generation 2');
    // A side whose first generation failed retries; whichever retries first,
    // the other follows it, its own first generation failed or replaced.
    const first = [a, b].find((side) => side.events[1] === 'renewing 2 retry');
    assert.deepEqual(first?.events, ['renewal-failed 1 relay-expired', 'renewing 2 retry', 'relay 2']);
    for (const side of [a, b]) {
      assert.deepEqual(side.events.filter((e) => e !== 'renewal-failed 1 relay-expired')
        .map((e) => e.replace('renewing 2 peer', 'renewing 2 retry')), ['renewing 2 retry', 'relay 2']);
    }
  });

  it('a crashed engine: a new process takes its place and the call is renewed on the spare', async () => {
    const { a, b } = await pair({ ttlMs: 60_000 });
    await until(() => a.call.state === 'connected' && b.call.state === 'connected', 'connected');
    const carrying = a.call.engines.find((e) => e.session('b') !== undefined)!;
    process.kill(carrying.pid!, 'SIGKILL');
    await until(() => a.call.generation === 2 && b.call.generation === 2, 'both on generation 2');
    await until(() => a.events.includes('engine-restarted'), 'the restart reported');
    assert.ok(a.events.includes('renewing 2 route-lost'), a.events.join(', '));
    assert.ok(b.events.includes('renewing 2 peer'), b.events.join(', '));
    assert.equal(a.call.engines.length, 2);
    assert.ok(!a.call.engines.includes(carrying));
    // The restarted engine is the spare for the next renewal.
    assert.equal(a.call.renew(), 3);
    await until(() => a.call.generation === 3 && b.call.generation === 3, 'both on generation 3');
  });

  it('generations only grow; signals of retired generations are ignored; closing ends the peer\'s call', async () => {
    const { a, b } = await pair({ ttlMs: 60_000, moves: false });
    await until(() => a.call.state === 'connected' && b.call.state === 'connected', 'connected');
    const stale: unknown[] = [];
    b.call.on('signal', (d) => stale.push(d));
    a.call.renew();
    await until(() => a.events.includes('relay 2') && b.events.includes('relay 2'), 'generation 2 stands');
    assert.equal(a.call.generation, 1, 'the connection has not moved yet');
    assert.equal(a.call.state, 'renewing');
    a.call.moved(2);
    b.call.moved(2);
    assert.equal(a.call.remoteSignal(stale[0]), 'ignored', 'a descriptor of generation 2 again');
    assert.equal(a.call.renew(), 3);
    await until(() => a.events.includes('relay 3') && b.events.includes('relay 3'), 'generation 3 stands');
    a.call.moved(3);
    b.call.moved(3);
    assert.deepEqual(b.starts().map((s) => s['generation']), [1, 2, 3]);
    const ended = new Promise((resolve) => b.call.once('end', resolve));
    await a.call.close();
    assert.equal(await ended, 'peer-retired');
    await b.call.close();
  });
});
