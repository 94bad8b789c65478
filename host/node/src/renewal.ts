// Routes that outlast their relays: make before break. An engine holds one
// session per peer and a relay ends at most 120 s after its start, so a call
// keeps two engine processes and starts the next generation in the spare one
// while the current generation still carries the call. Once the app's peer
// connection runs over the new relay, the old generation is retired and its
// engine becomes the spare.
import type { Descriptor } from './descriptor.js';
import {
  DirectEngine,
  type DirectSession,
  type EngineExit,
  type LoopbackRelay,
  type RemoteSignalResult,
  type SpawnOptions,
  type StartOptions,
} from './engine.js';
import { Emitter } from './emitter.js';
import type { RouteVerdict } from './verdict.js';
import { DirectEngineError, refuse } from './errors.js';

/** Start renewal this long before the carrying relay ends (default 30 s). */
export const RENEW_MARGIN_MS = 30_000;
/** Attempts of one renewal, each a new generation (default 3). */
export const RENEW_ATTEMPTS = 3;
// Pause between a failed attempt and the next: the peer learns of the
// failure from its own engine at about the same time.
const RETRY_PAUSE_MS = 500;

export type CallStartOptions = Omit<StartOptions, 'generation' | 'attemptToken'> & {
  /** The first generation (default 1); every renewal takes the next. */
  generation?: number;
};

export interface CallOptions {
  /** How to start each of the call's two engine processes. */
  spawn: SpawnOptions;
  /**
   * The call's two engine processes, started ahead (DirectCall.spawnEngines
   * with the same spawn options); default: two that open starts. An engine
   * looks for the home gateway as soon as it has acknowledged its hello,
   * which takes about a second behind no gateway or a UPnP-only one and
   * holds back a session started meanwhile: engines started when the app
   * starts, or its call screen opens, have it behind them when the call is
   * placed. The call owns them from then on, and closes them with itself.
   */
  engines?: readonly DirectEngine[];
  /** The start of every generation; ttlMs bounds each relay. */
  start: CallStartOptions;
  /** Renewal starts this long before the carrying relay ends. */
  renewMarginMs?: number;
  /** Attempts of one renewal before the call gives up on it. */
  renewAttempts?: number;
}

export type CallState = 'connecting' | 'connected' | 'renewing' | 'ended';

/** Why a renewal started: its timer, the app (renew()), the peer, a failed attempt, or a lost route. */
export type RenewalCause = 'timer' | 'demand' | 'peer' | 'retry' | 'route-lost';

export interface CallEvents extends Record<string, unknown[]> {
  /** A descriptor of some generation, for the peer's host: relay every one. */
  signal: [descriptor: Descriptor];
  /**
   * A generation's relay stands on both sides: configure the peer connection
   * with it (the first), or move the connection to it (RelayWiring.move).
   * Report the move with moved(generation).
   */
  relay: [relay: LoopbackRelay];
  /** A generation was started in the spare engine. */
  renewing: [generation: number, cause: RenewalCause];
  /**
   * A generation's two descriptors show a pair that no direct route can
   * join (DirectSession's "no-direct-route"): start a fallback beside the
   * call, which goes on trying, and switch back should "relay" follow.
   */
  'no-direct-route': [generation: number, verdict: RouteVerdict];
  /** A generation ended before its relay stood. */
  'renewal-failed': [generation: number, reason: string];
  /** A generation's relay reached the end of its lifetime. */
  'relay-ended': [relay: LoopbackRelay];
  /** An engine process ended unasked; a new one took its place. */
  'engine-restarted': [exit: EngineExit];
  /** The call can carry nothing any more and will not recover. Emitted once, last. */
  end: [reason: string];
}

interface Generation {
  session: DirectSession;
  engine: DirectEngine;
  cause: RenewalCause;
  startedAt: number;
  relay?: LoopbackRelay;
  // The peer's "probe-selected": its relay of this generation stands.
  peerReady: boolean;
  announced: boolean;
}

function signalFields(signal: unknown): { generation: unknown; state: unknown } {
  let o: unknown = signal;
  if (typeof signal === 'string') {
    try {
      o = JSON.parse(signal);
    } catch {
      refuse('invalid-signal', 'the signal is not JSON');
    }
  }
  if (typeof o !== 'object' || o === null) refuse('invalid-signal', 'the signal is not an object');
  const r = o as Record<string, unknown>;
  return { generation: r['generation'], state: r['state'] };
}

/**
 * A call with one peer over routes renewed before they end. Open it on both
 * sides with the same start options (the peer's identifiers swapped), relay
 * every signal both ways, configure the peer connection with the first
 * relay and move it to every later one.
 */
export class DirectCall extends Emitter<CallEvents> {
  readonly peerId: string;
  readonly #options: CallOptions;
  readonly #margin: number;
  readonly #attempts: number;
  readonly #engines: Array<DirectEngine | Promise<DirectEngine>>;
  readonly #generations = new Map<number, Generation>();
  // The generation the app's connection runs over, once it has one.
  #carrying: number | undefined;
  #highest: number;
  #failures = 0;
  #renewTimer: ReturnType<typeof setTimeout> | undefined;
  #retryTimer: ReturnType<typeof setTimeout> | undefined;
  #endReason: string | undefined;
  #closing = false;

  private constructor(options: CallOptions, engines: DirectEngine[]) {
    super();
    this.#options = options;
    this.peerId = options.start.peerId;
    this.#margin = options.renewMarginMs ?? RENEW_MARGIN_MS;
    this.#attempts = options.renewAttempts ?? RENEW_ATTEMPTS;
    this.#highest = (options.start.generation ?? 1) - 1;
    this.#engines = engines;
    engines.forEach((engine, slot) => this.#watch(engine, slot));
  }

  /**
   * Starts the two engine processes of a call, both or neither: hand them to
   * open (engines) when the call is placed.
   */
  static async spawnEngines(spawn: SpawnOptions): Promise<DirectEngine[]> {
    const spawned = await Promise.allSettled([DirectEngine.spawn(spawn), DirectEngine.spawn(spawn)]);
    const engines = spawned.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
    const refused = spawned.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (refused !== undefined) {
      await Promise.all(engines.map((e) => e.close()));
      throw refused.reason;
    }
    return engines;
  }

  /** Starts the call's two engines, unless given, and its first generation. */
  static async open(options: CallOptions): Promise<DirectCall> {
    const margin = options.renewMarginMs ?? RENEW_MARGIN_MS;
    if (!Number.isSafeInteger(margin) || margin <= 0 || margin >= options.start.ttlMs) {
      refuse('invalid-argument', `renewMarginMs: more than 0 and less than ttlMs, got ${margin}`);
    }
    const given = options.engines;
    if (given !== undefined) {
      if (given.length !== 2 || given[0] === given[1]) refuse('invalid-argument', 'engines: two engine processes');
      if (given.some((e) => e.closed)) refuse('engine-closed', 'engines: one has exited or is closing');
      if (given.some((e) => e.session(options.start.peerId) !== undefined)) {
        refuse('session-exists', `engines: one holds a session with ${options.start.peerId}`);
      }
    }
    const engines = given === undefined ? await DirectCall.spawnEngines(options.spawn) : [...given];
    const call = new DirectCall(options, engines);
    call.#start(call.#highest + 1, 'demand');
    return call;
  }

  get state(): CallState {
    if (this.#endReason !== undefined) return 'ended';
    const carrying = this.#carrying === undefined ? undefined : this.#generations.get(this.#carrying);
    if (carrying?.relay === undefined) return 'connecting';
    return this.#pending() === undefined ? 'connected' : 'renewing';
  }

  /** The generation the connection runs over (after moved), or undefined before the first relay. */
  get generation(): number | undefined {
    return this.#carrying;
  }

  /** The relay the connection runs over. */
  get relay(): LoopbackRelay | undefined {
    return this.#carrying === undefined ? undefined : this.#generations.get(this.#carrying)?.relay;
  }

  get endReason(): string | undefined {
    return this.#endReason;
  }

  /** The call's engines that are running, carrying or spare. */
  get engines(): DirectEngine[] {
    return this.#engines.filter((e): e is DirectEngine => e instanceof DirectEngine);
  }

  /**
   * Hands a descriptor from the peer to the session of its generation. One
   * of a generation above every known one starts that generation in the
   * spare engine first: the peer renews. Signals of retired generations are
   * ignored.
   */
  remoteSignal(signal: unknown): RemoteSignalResult {
    this.#assertOpen();
    const { generation, state } = signalFields(signal);
    if (typeof generation !== 'number' || !Number.isSafeInteger(generation)) {
      refuse('invalid-signal', 'the signal has no generation');
    }
    let g = this.#generations.get(generation);
    if (g === undefined) {
      if (generation <= this.#highest || state !== 'descriptor') return 'ignored';
      g = this.#start(generation, 'peer');
      if (g === undefined) refuse('engine-closed', 'no engine is free for the peer\'s generation');
    }
    if (g.session.ended) return 'ignored';
    const result = g.session.remoteSignal(signal);
    if (state === 'probe-selected') {
      g.peerReady = true;
      this.#announce(generation);
    }
    return result;
  }

  /**
   * Starts the next generation now, in the spare engine; the current route
   * keeps serving meanwhile. Returns the new generation.
   */
  renew(): number {
    this.#assertOpen();
    this.#failures = 0;
    const g = this.#renew('demand');
    if (g === undefined) refuse('session-exists', 'a renewal is under way, or the spare engine is restarting');
    return g;
  }

  /**
   * The app's connection runs over this generation's relay (its selected
   * pair's local candidate is the relay's): every older generation is
   * retired and its engine becomes the spare.
   */
  moved(generation: number): void {
    const g = this.#generations.get(generation);
    if (g?.relay === undefined || g.session.ended) return;
    this.#carrying = generation;
    this.#failures = 0;
    for (const [n, old] of this.#generations) {
      if (n < generation) this.#retire(n, old);
    }
    this.#armRenewal(g.relay);
  }

  /**
   * Ends the call: every generation is retired, the peer is sent the retire
   * of the carrying one (its call ends too), and both engines close.
   */
  async close(): Promise<void> {
    if (this.#closing) return;
    this.#closing = true;
    for (const [n, g] of this.#generations) {
      const retire = this.#retire(n, g);
      if (retire !== null && n === this.#carrying) this.emit('signal', retire);
    }
    this.#finish('closed');
    const engines = await Promise.allSettled(this.#engines);
    await Promise.all(engines.map((e) => (e.status === 'fulfilled' ? e.value.close() : undefined)));
  }

  #assertOpen(): void {
    if (this.#endReason !== undefined) refuse('engine-closed', `the call has ended (${this.#endReason})`);
  }

  #pending(): number | undefined {
    let pending: number | undefined;
    for (const n of this.#generations.keys()) {
      if (this.#carrying === undefined || n > this.#carrying) pending = Math.max(pending ?? 0, n);
    }
    return pending;
  }

  #spare(): DirectEngine | undefined {
    for (const e of this.#engines) {
      if (e instanceof DirectEngine && !e.closed && e.session(this.peerId) === undefined) return e;
    }
    return undefined;
  }

  #renew(cause: RenewalCause): number | undefined {
    // A renewal still under way gives way to the new one.
    const pending = this.#pending();
    if (pending !== undefined && pending !== this.#carrying) {
      const g = this.#generations.get(pending)!;
      if (!g.announced) this.#retire(pending, g);
    }
    const n = this.#highest + 1;
    return this.#start(n, cause) === undefined ? undefined : n;
  }

  #start(generation: number, cause: RenewalCause): Generation | undefined {
    // A generation under way, the peer's included, answers any retry still pending.
    clearTimeout(this.#retryTimer);
    // A peer's generation above ours replaces our own attempt still under way.
    for (const [n, g] of this.#generations) {
      if (n !== this.#carrying && !g.announced && n < generation) this.#retire(n, g);
    }
    const engine = this.#spare();
    if (engine === undefined) return undefined;
    const { generation: _first, ...start } = this.#options.start;
    const session = engine.start({ ...start, generation });
    this.#highest = Math.max(this.#highest, generation);
    const g: Generation = { session, engine, cause, startedAt: engine.now(), peerReady: false, announced: false };
    this.#generations.set(generation, g);
    session.on('signal', (descriptor) => this.emit('signal', descriptor));
    session.on('no-direct-route', (verdict) => this.emit('no-direct-route', generation, verdict));
    session.on('relay', (relay) => {
      g.relay = relay;
      this.#announce(generation);
    });
    // The app hears only of relays it was offered.
    session.on('relay-ended', (relay) => {
      if (g.announced) this.emit('relay-ended', relay);
    });
    session.on('end', (reason) => this.#ended(generation, g, reason));
    if (cause !== 'demand' || this.#carrying !== undefined) this.emit('renewing', generation, cause);
    return g;
  }

  /** The relay stands on both sides: the app may move to it. */
  #announce(generation: number): void {
    const g = this.#generations.get(generation);
    if (g === undefined || g.relay === undefined || !g.peerReady || g.announced) return;
    g.announced = true;
    if (this.#carrying === undefined) {
      // The first route: nothing to move from.
      this.#carrying = generation;
      this.#armRenewal(g.relay);
    }
    this.emit('relay', g.relay);
  }

  #armRenewal(relay: LoopbackRelay): void {
    clearTimeout(this.#renewTimer);
    const due = relay.credentials.expiresAt - this.#margin - this.#engineNow();
    this.#renewTimer = setTimeout(() => {
      if (this.#endReason !== undefined || this.#carrying !== relay.generation) return;
      if (this.#pending() === undefined) this.#renew('timer');
    }, Math.max(0, due));
  }

  #engineNow(): number {
    return this.engines[0]?.now() ?? Date.now();
  }

  #retire(generation: number, g: Generation): Descriptor | null {
    this.#generations.delete(generation);
    return g.session.ended || g.engine.closed ? null : g.session.retire();
  }

  #ended(generation: number, g: Generation, reason: string): void {
    if (this.#generations.get(generation) !== g) return; // retired by the call itself
    this.#generations.delete(generation);
    if (this.#closing || this.#endReason !== undefined) return;
    if (generation === this.#carrying && reason === 'generation-retired') {
      this.#finish('peer-retired'); // the peer ended the call
      return;
    }
    if (generation === this.#carrying) {
      // The route under the call is gone: a renewal that stands takes over;
      // otherwise start one now, or the call ends.
      this.#carrying = undefined;
      const pending = this.#pending();
      const next = pending === undefined ? undefined : this.#generations.get(pending);
      if (next?.announced) {
        this.#carrying = pending;
        this.#armRenewal(next.relay!);
        return;
      }
      if (next === undefined) this.#retry('route-lost');
      return;
    }
    // A generation whose relay never stood on both sides failed, even if
    // this side's relay came: the peer never confirmed it.
    if (!g.announced) {
      this.emit('renewal-failed', generation, reason);
      this.#failures++;
      this.#retry('retry');
    }
  }

  #retry(cause: RenewalCause): void {
    if (this.#failures >= this.#attempts) {
      if (this.#carrying === undefined) this.#finish(`renewal-failed after ${this.#failures} attempts`);
      return;
    }
    clearTimeout(this.#retryTimer);
    this.#retryTimer = setTimeout(() => {
      if (this.#endReason !== undefined || this.#pending() !== undefined) return;
      if (this.#renew(cause) === undefined) {
        // The spare is being restarted; try again when it is back.
        this.#retry(cause);
      }
    }, RETRY_PAUSE_MS);
  }

  #watch(engine: DirectEngine, slot: number): void {
    engine.once('exit', (exit) => {
      if (this.#closing || this.#endReason !== undefined) return;
      // The sessions it held end with "engine-exited" on their own; a new
      // process takes the slot.
      const respawn = DirectEngine.spawn(this.#options.spawn);
      this.#engines[slot] = respawn;
      respawn.then((fresh) => {
        if (this.#closing || this.#endReason !== undefined) {
          void fresh.close();
          return;
        }
        this.#engines[slot] = fresh;
        this.#watch(fresh, slot);
        this.emit('engine-restarted', exit);
      }, (err: unknown) => {
        this.#finish(`engine-refused: ${err instanceof DirectEngineError ? err.message : String(err)}`);
      });
    });
  }

  #finish(reason: string): void {
    if (this.#endReason !== undefined) return;
    this.#endReason = reason;
    clearTimeout(this.#renewTimer);
    clearTimeout(this.#retryTimer);
    for (const [n, g] of this.#generations) this.#retire(n, g);
    this.emit('end', reason);
    if (!this.#closing) void this.close();
  }
}
