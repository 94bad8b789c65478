// Drives one engine process: the hello, the sessions, the events, the exit.
import { type ChildProcessWithoutNullStreams, spawn as spawnProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';

import {
  type Platform,
  helloCommand,
  remoteSignalCommand,
  retireCommand,
  startCommand,
  statusRequestCommand,
} from './commands.js';
import { type Descriptor, DescriptorError, decodeSignal } from './descriptor.js';
import { Emitter } from './emitter.js';
import { DirectEngineError, type EngineExit, refuse } from './errors.js';
import {
  type EngineEvent,
  type EngineStatus,
  type LoopbackIceEvent,
  type PeerStatus,
  type StatusEvent,
  parseEvent,
} from './events.js';
import { resolveEngine } from './resolve.js';
import {
  DESCRIPTOR_TYPE, ENGINE_NAME, Extension, type ExtensionName, MessageType, POLICY, PROTOCOL_VERSION, Reason, State,
  Status,
} from './protocol.js';
import { MAX_EXPIRY_AHEAD_MS, MAX_SESSIONS } from './rules.js';
import { type RouteVerdict, judgeRoute, profileFromDescriptor } from './verdict.js';

export type { EngineExit } from './errors.js';

/** The environment without which the engine exits at once. */
export const ENGINE_GATE = {
  ORBELUNE_DIRECT_ONLY: '1',
  ORBELUNE_NO_RELAY: '1',
  ORBELUNE_CONTROL_TRANSPORT: 'stdio',
} as const;

/** Shortest session lifetime the kit starts: time for the descriptors to cross. */
export const MIN_TTL_MS = 1000;
/**
 * A peer's descriptor is handed to the engine only while it and the session
 * have longer than this to live: the engine refuses one that expired on the
 * way, and a session that expired has left the engine.
 */
export const SIGNAL_MARGIN_MS = 1000;
const HELLO_TIMEOUT_MS = 10_000;
// The engine releases each session's gateway mapping on close, up to 3 s each.
const CLOSE_TIMEOUT_MS = 25_000;
const STDERR_KEPT = 4096;

export interface SpawnOptions {
  /**
   * Path of orbelune-direct (default: resolveEngine(), the override in
   * ORBELUNE_DIRECT_ENGINE or the installed platform package).
   */
  executable?: string;
  /** What the hello names (default "desktop"). */
  platform?: Platform;
  /**
   * Arguments for a wrapper given as executable that starts the engine in
   * turn (a sandbox, `ip netns exec NAME`); the engine itself takes none.
   */
  args?: readonly string[];
  /** The environment to start from (default: this process's); the gate is always set. */
  env?: Record<string, string | undefined>;
  /** How long the hello may take (default 10 s). */
  helloTimeoutMs?: number;
  /** The clock in Unix milliseconds (default Date.now); for tests. */
  clock?: () => number;
}

export interface StartOptions {
  /** The peer's identifier; it keys the session (1 to 128 printable ASCII characters). */
  peerId: string;
  /** This party's identifier. */
  localId: string;
  /** This host's incarnation, as the peer knows it. */
  localIncarnation: string;
  /** The peer host's incarnation. */
  peerIncarnation: string;
  /** The attempt's generation, 1 to 2^53-1; both sides use the same. */
  generation: number;
  /** Lifetime of the session and of its relay: 1000 to 120000 ms. */
  ttlMs: number;
  /** One to four "stun:host[:port]" URLs. */
  stunUrls: readonly string[];
  /**
   * Extensions this session takes part in (default none). "port-spray"
   * reaches a peer behind a NAT that picks a random port per destination
   * when the other side's NAT keeps one port: both sides must switch it on,
   * so name it only when the peer's app has said its kit does the same.
   */
  extensions?: readonly ExtensionName[];
  /** Token of this attempt (default: a fresh random one). */
  attemptToken?: string;
}

/** The loopback TURN server of a connected session, and the route under it. */
export type LoopbackRelay = Omit<LoopbackIceEvent, 'type'>;

export type SessionState = 'starting' | 'gathering' | 'probing' | 'connected' | 'ended';

/**
 * What became of a remote signal: handed to the engine ("delivered"), a
 * retire by the peer that ended the session ("retired"), or one the engine
 * would not use, a repeat or the peer's "probe-selected" ("ignored").
 */
export type RemoteSignalResult = 'delivered' | 'retired' | 'ignored';

export interface SessionEvents extends Record<string, unknown[]> {
  /** A descriptor to carry to the peer's host, which passes it to remoteSignal. */
  signal: [descriptor: Descriptor];
  /** Every status the engine reports for the session. */
  status: [status: PeerStatus, reason: string | null];
  /** The route is ready: configure the WebRTC stack with it (rtcConfiguration). */
  relay: [relay: LoopbackRelay];
  /**
   * The relay's lifetime ran out (its credentials' "expiresAt"): it carries
   * nothing from now on. The engine says nothing then; the kit retires the
   * session and ends it with "relay-expired" right after.
   */
  'relay-ended': [relay: LoopbackRelay];
  /**
   * Once both descriptors are known (this side's published one and the
   * peer's), when they show a pair that no direct route can join: the kinds
   * of both sides and the reason. The engine goes on probing, since a route
   * may still come: start a fallback beside it, and switch back should
   * "relay" follow.
   */
  'no-direct-route': [verdict: RouteVerdict];
  /**
   * The session can carry nothing any more and has left the engine: an
   * "unavailable" reason of the engine, "generation-retired", "relay-expired",
   * "not-started" (no usable local address) or "engine-exited". Emitted once,
   * last.
   */
  end: [reason: string];
}

export interface EngineEvents extends Record<string, unknown[]> {
  /**
   * Engine-wide statuses ("probing", "connected", "unavailable" with the
   * reason); they name no peer. The answers to status() are not among them.
   */
  status: [status: EngineStatus, reason: string | null];
  exit: [exit: EngineExit];
}

// Why an engine ended before its acknowledgement, in words: the kit's own
// reason, how the process ended, and what it wrote to standard error (a
// loader that misses a shared library, a crash).
function refusal(exit: EngineExit): string {
  const parts: string[] = [];
  if (exit.code === null && exit.signal === null) {
    parts.push(exit.reason);
  } else {
    if (exit.reason !== 'end of output') parts.push(exit.reason);
    const how = exit.signal !== null ? `was ended by ${exit.signal}` : `exited with status ${exit.code}`;
    const gate = exit.code === 0 && exit.reason === 'end of output'
      ? ' without acknowledging the hello: its environment gate or the hello was refused' : '';
    parts.push(`it ${how}${gate}`);
  }
  const stderr = exit.stderr.trim();
  if (stderr !== '') parts.push(`its standard error: ${stderr}`);
  return parts.join('; ');
}

function randomID(bytes: number): string {
  return randomBytes(bytes).toString('base64url');
}

export class DirectSession extends Emitter<SessionEvents> {
  readonly peerId: string;
  readonly localId: string;
  readonly localIncarnation: string;
  readonly peerIncarnation: string;
  readonly generation: number;
  readonly attemptToken: string;
  /** This side's capability: what the peer's probes must carry. */
  readonly capability: string;
  /** Unix milliseconds. */
  readonly expiresAt: number;

  #state: SessionState = 'starting';
  #relay: LoopbackRelay | undefined;
  #endReason: string | undefined;
  #relayTimer: ReturnType<typeof setTimeout> | undefined;
  // The peer's attempt token and capability, fixed by the first descriptor
  // handed to the engine; every later signal must repeat them.
  #pinned: { attemptToken: string; capability: string } | undefined;
  #selectedSeen = false;
  // The two descriptors the early verdict is judged from, and the verdict.
  #localDescriptor: Descriptor | undefined;
  #peerDescriptor: Descriptor | undefined;
  #verdict: RouteVerdict | undefined;
  // Both hosts search with port spray: a random-port NAT then meets a cone.
  readonly #portSpray: boolean;
  readonly #engine: DirectEngine;

  /** @internal */
  constructor(engine: DirectEngine, fields: {
    peerId: string; localId: string; localIncarnation: string; peerIncarnation: string; generation: number;
    attemptToken: string; capability: string; expiresAt: number; portSpray?: boolean;
  }) {
    super();
    this.#engine = engine;
    this.#portSpray = fields.portSpray === true;
    this.peerId = fields.peerId;
    this.localId = fields.localId;
    this.localIncarnation = fields.localIncarnation;
    this.peerIncarnation = fields.peerIncarnation;
    this.generation = fields.generation;
    this.attemptToken = fields.attemptToken;
    this.capability = fields.capability;
    this.expiresAt = fields.expiresAt;
  }

  /** "connected" only while the relay lives: a relay past its lifetime has ended the session. */
  get state(): SessionState {
    return this.#state;
  }

  /** The loopback relay once connected. */
  get relay(): LoopbackRelay | undefined {
    return this.#relay;
  }

  /**
   * Whether a direct route can join the two sides, judged from their
   * descriptors once both are known; "no-direct-route" reports a "none".
   */
  get verdict(): RouteVerdict | undefined {
    return this.#verdict;
  }

  /** Why the session ended, once it has. */
  get endReason(): string | undefined {
    return this.#endReason;
  }

  get ended(): boolean {
    return this.#state === 'ended';
  }

  /**
   * Hands a descriptor from the peer (the object its host relayed, or its
   * JSON text) to the engine, after checking it by the engine's rules and
   * against this session. A signal the engine would refuse, and so end, is
   * dropped with a DirectEngineError: "invalid-signal", "foreign-signal" or
   * "stale-signal".
   */
  remoteSignal(signal: unknown): RemoteSignalResult {
    const d = this.#check(signal);
    const pinned = this.#pinned;
    if (pinned === undefined) {
      // Only a descriptor opens the peer's side.
      if (d.state !== 'descriptor') {
        refuse('stale-signal', `a "${d.state}" signal before the peer's descriptor`);
      }
      const now = this.#engine.now();
      if (d.expiresAt - now <= SIGNAL_MARGIN_MS || this.expiresAt - now <= SIGNAL_MARGIN_MS) {
        refuse('stale-signal', 'the descriptor or the session expires before the engine could use it');
      }
      this.#engine.write(remoteSignalCommand(this.#engine.token, d));
      this.#pinned = { attemptToken: d.attemptToken, capability: d.capability };
      this.#peerDescriptor = d;
      this.#judge();
      return 'delivered';
    }
    if (d.attemptToken !== pinned.attemptToken || d.capability !== pinned.capability) {
      refuse('foreign-signal', 'the signal belongs to another attempt than the peer descriptor already accepted');
    }
    if (d.state === 'probe-selected' && !this.#selectedSeen && d.expiresAt - this.#engine.now() > SIGNAL_MARGIN_MS) {
      // The peer's selected pair names where it reaches this side: the engine's
      // relay advertises that to the stack, so its ICE agent sees no
      // peer-reflexive candidate of its own relay.
      this.#selectedSeen = true;
      this.#engine.write(remoteSignalCommand(this.#engine.token, d));
      return 'delivered';
    }
    if (d.state !== 'retire') return 'ignored';
    // The peer ends the attempt. A retire command has the same effect as
    // the signal and is harmless should the session have failed meanwhile.
    this.#engine.write(retireCommand(this.#engine.token, this.peerId, this.generation));
    this.#end(Reason.generationRetired);
    return 'retired';
  }

  /**
   * Ends the session and its relay. Returns the "retire" descriptor to carry
   * to the peer so that its session ends too, or null when this session has
   * expired (and the peer would refuse it).
   */
  retire(): Descriptor | null {
    if (!this.ended) {
      this.#engine.write(retireCommand(this.#engine.token, this.peerId, this.generation));
      this.#end(Reason.generationRetired);
    }
    if (this.expiresAt - this.#engine.now() <= SIGNAL_MARGIN_MS) return null;
    return {
      v: PROTOCOL_VERSION, type: DESCRIPTOR_TYPE, state: State.retire, from: this.localId, to: this.peerId,
      fromIncarnationId: this.localIncarnation, toIncarnationId: this.peerIncarnation,
      attemptToken: this.attemptToken, generation: this.generation, expiresAt: this.expiresAt,
      eventId: randomID(16), capability: this.capability,
    };
  }

  // The rules of the engine's remote-signal handling, refused in the app.
  #check(signal: unknown): Descriptor {
    this.#engine.assertOpen();
    if (this.ended) refuse('stale-signal', `the session has ended (${this.#endReason})`);
    let d: Descriptor;
    try {
      d = decodeSignal(signal, this.#engine.now());
    } catch (err) {
      if (!(err instanceof DescriptorError)) throw err;
      const stale = err.message === 'native-direct: descriptor expired';
      throw new DirectEngineError(stale ? 'stale-signal' : 'invalid-signal', err.message, { cause: err });
    }
    if (d.from !== this.peerId || d.to !== this.localId) {
      refuse('foreign-signal', `a signal from ${d.from} to ${d.to} in the session of ${this.localId} with ${this.peerId}`);
    }
    if (d.generation !== this.generation) {
      refuse('stale-signal', `generation ${d.generation}, the session's is ${this.generation}`);
    }
    if (d.fromIncarnationId !== this.peerIncarnation || d.toIncarnationId !== this.localIncarnation) {
      refuse('stale-signal', 'the signal names other incarnations than this session');
    }
    return d;
  }

  /** @internal */
  handle(event: EngineEvent): void {
    if (this.ended) return;
    switch (event.type) {
      case MessageType.signal:
        this.emit('signal', event.signal);
        if (event.signal.state === State.descriptor && this.#localDescriptor === undefined) {
          this.#localDescriptor = event.signal;
          this.#judge();
        }
        return;
      case MessageType.loopbackIce: {
        const { type: _type, ...relay } = event;
        this.#relay = relay;
        // The relay closes itself at its expiry without a word from the engine.
        this.#relayTimer = setTimeout(() => this.#relayEnded(relay),
          Math.max(0, relay.credentials.expiresAt - this.#engine.now()));
        this.emit('relay', relay);
        return;
      }
      case MessageType.peerStatus:
        if (event.status === Status.probing) this.#state = this.#state === 'starting' ? 'gathering' : 'probing';
        if (event.status === Status.connected) this.#state = 'connected';
        this.emit('status', event.status, event.reason);
        if (event.status === Status.unavailable) this.#end(event.reason ?? Reason.directUnavailable);
        return;
      default:
        return;
    }
  }

  // Judges the pair once both descriptors are known. The event comes on its
  // own turn, after the call or event that completed the pair.
  #judge(): void {
    if (this.#verdict !== undefined || this.#localDescriptor === undefined || this.#peerDescriptor === undefined) return;
    const verdict = judgeRoute(profileFromDescriptor(this.#localDescriptor), profileFromDescriptor(this.#peerDescriptor),
      { portSpray: this.#portSpray });
    this.#verdict = verdict;
    if (verdict.route !== 'none') return;
    queueMicrotask(() => {
      if (!this.ended) this.emit('no-direct-route', verdict);
    });
  }

  /** @internal The engine's answer after the start came before any event of the session. */
  notStarted(): void {
    if (this.#state === 'starting') this.#end('not-started');
  }

  /** @internal */
  end(reason: string): void {
    this.#end(reason);
  }

  #relayEnded(relay: LoopbackRelay): void {
    if (this.ended) return;
    // The engine keeps the session registered, and so blocks the peer's next
    // generation, until it is retired.
    if (!this.#engine.closed) this.#engine.write(retireCommand(this.#engine.token, this.peerId, this.generation));
    this.#end('relay-expired', () => this.emit('relay-ended', relay));
  }

  #end(reason: string, first?: () => void): void {
    if (this.ended) return;
    clearTimeout(this.#relayTimer);
    this.#state = 'ended';
    this.#endReason = reason;
    this.#engine.forget(this);
    first?.();
    this.emit('end', reason);
  }
}

export class DirectEngine extends Emitter<EngineEvents> {
  /** The engine's version from its acknowledgement. */
  readonly version: string;
  /** The engine's process identifier (its resident memory is the cost of keeping it). */
  readonly pid: number | undefined;
  /** @internal */
  readonly token: string;
  /** @internal */
  readonly now: () => number;

  readonly #child: ChildProcessWithoutNullStreams;
  readonly #sessions = new Map<string, DirectSession>();
  // Status requests in flight, answered in order: the engine handles commands
  // one after the other and answers each at once.
  readonly #attested: Array<(event: StatusEvent | null) => void> = [];
  #closing = false;
  #exit: EngineExit | undefined;
  readonly #exited: Promise<EngineExit>;

  private constructor(child: ChildProcessWithoutNullStreams, token: string, version: string, now: () => number,
                      exited: Promise<EngineExit>) {
    super();
    this.#child = child;
    this.token = token;
    this.version = version;
    this.pid = child.pid;
    this.now = now;
    this.#exited = exited.then((exit) => {
      this.#exit = exit;
      for (const session of [...this.#sessions.values()]) session.end('engine-exited');
      for (const waiter of this.#attested.splice(0)) waiter(null);
      this.emit('exit', exit);
      return exit;
    });
  }

  /**
   * Starts the engine with its environment gate, says hello with a fresh
   * token and resolves once the engine has acknowledged. Rejects with a
   * DirectEngineError "engine-refused" when it does not start or ends
   * before its acknowledgement (the error's exit then says how: status or
   * signal, and what it wrote to standard error), and with "engine-not-found"
   * when no executable is given and none is installed for this platform.
   */
  static spawn(options: SpawnOptions = {}): Promise<DirectEngine> {
    const now = options.clock ?? Date.now;
    // 48 random bytes: 64 characters of the token alphabet.
    const token = randomID(48);
    const hello = helloCommand(token, options.platform ?? 'desktop');
    let executable: string;
    try {
      executable = options.executable ?? resolveEngine(options.env === undefined ? {} : { env: options.env });
    } catch (err) {
      return Promise.reject(err);
    }
    const env = { ...(options.env ?? process.env), ...ENGINE_GATE };
    const child = spawnProcess(executable, [...(options.args ?? [])], {
      env, stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk: string) => {
      if (stderr.length < STDERR_KEPT) stderr += chunk.slice(0, STDERR_KEPT - stderr.length);
    });
    // A write after the engine ended fails here; the exit reports it.
    child.stdin.on('error', () => {});
    let why = 'end of output';
    const exited = new Promise<EngineExit>((resolve) => {
      child.once('error', (err) => {
        why = `could not run ${executable}: ${err.message}`;
        resolve({ code: null, signal: null, reason: why, stderr });
      });
      child.once('close', (code, signal) => resolve({ code, signal, reason: why, stderr }));
    });

    return new Promise<DirectEngine>((resolve, reject) => {
      let engine: DirectEngine | undefined;
      let broken = false;
      const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
      const timer = setTimeout(() => {
        why = 'no acknowledgement of the hello in time';
        child.kill('SIGKILL');
      }, options.helloTimeoutMs ?? HELLO_TIMEOUT_MS);
      lines.on('line', (text) => {
        if (broken) return;
        let event: EngineEvent;
        try {
          event = parseEvent(text, token);
        } catch (err) {
          // Nothing after a line the kit cannot read can be trusted.
          broken = true;
          why = (err as Error).message;
          child.kill('SIGKILL');
          return;
        }
        if (engine !== undefined) {
          engine.#dispatch(event);
          return;
        }
        if (event.type !== MessageType.helloAck || event.engine !== ENGINE_NAME ||
            event.policy !== POLICY) {
          why = `the engine answered the hello with ${event.type}`;
          child.kill('SIGKILL');
          return;
        }
        clearTimeout(timer);
        why = 'end of output';
        engine = new DirectEngine(child, token, event.version, now, exited);
        resolve(engine);
      });
      void exited.then((exit) => {
        clearTimeout(timer);
        if (engine !== undefined) return;
        reject(new DirectEngineError('engine-refused', `the engine did not start: ${refusal(exit)}`, { exit }));
      });
      child.stdin.write(hello);
    });
  }

  /** Whether the engine has exited or is being closed. */
  get closed(): boolean {
    return this.#closing || this.#exit !== undefined;
  }

  /** Resolves when the engine process has ended. */
  get exited(): Promise<EngineExit> {
    return this.#exited;
  }

  /**
   * Starts a session towards a peer. Every value is checked by the engine's
   * rules first; a mistake throws a DirectEngineError ("invalid-argument",
   * "session-limit", "session-exists", "engine-closed") and writes nothing.
   */
  start(options: StartOptions): DirectSession {
    this.assertOpen();
    const ttl = options.ttlMs;
    if (!Number.isSafeInteger(ttl) || ttl < MIN_TTL_MS || ttl > MAX_EXPIRY_AHEAD_MS) {
      refuse('invalid-argument', `ttlMs: an integer from ${MIN_TTL_MS} to ${MAX_EXPIRY_AHEAD_MS}, got ${ttl}`);
    }
    const now = this.now();
    const fields = {
      from: options.localId, to: options.peerId, fromIncarnationId: options.localIncarnation,
      toIncarnationId: options.peerIncarnation, attemptToken: options.attemptToken ?? randomID(16),
      generation: options.generation, expiresAt: now + ttl, eventId: randomID(16), capability: randomID(32),
      stunUrls: options.stunUrls, extensions: options.extensions ?? [],
    };
    const line = startCommand(this.token, fields, now);
    if (this.#sessions.has(options.peerId)) {
      refuse('session-exists', `a session with ${options.peerId} is registered; retire it first`);
    }
    if (this.#sessions.size >= MAX_SESSIONS) refuse('session-limit', `the engine runs at most ${MAX_SESSIONS} sessions`);
    const session = new DirectSession(this, {
      peerId: fields.to, localId: fields.from, localIncarnation: fields.fromIncarnationId,
      peerIncarnation: fields.toIncarnationId, generation: fields.generation, attemptToken: fields.attemptToken,
      capability: fields.capability, expiresAt: fields.expiresAt,
      portSpray: fields.extensions.includes(Extension.portSpray),
    });
    this.write(line);
    this.#sessions.set(session.peerId, session);
    // The engine writes a registered session's first events before it reads
    // the next command: an answer to this request before them means that the
    // start made no session (no usable local address).
    this.#requestStatus((answer) => {
      if (answer !== null) session.notStarted();
    });
    return session;
  }

  /** The registered session of a peer. */
  session(peerId: string): DirectSession | undefined {
    return this.#sessions.get(peerId);
  }

  get sessions(): DirectSession[] {
    return [...this.#sessions.values()];
  }

  /** remoteSignal of the session that the signal's "from" names. */
  remoteSignal(signal: unknown): RemoteSignalResult {
    this.assertOpen();
    let from: unknown;
    try {
      from = (typeof signal === 'string' ? JSON.parse(signal) : signal as Record<string, unknown>)?.['from'];
    } catch {
      refuse('invalid-signal', 'the signal is not JSON');
    }
    const session = typeof from === 'string' ? this.#sessions.get(from) : undefined;
    if (session === undefined) refuse('no-session', `no session with ${String(from)}`);
    return session.remoteSignal(signal);
  }

  /**
   * Retires the session of a peer and generation; nothing happens in the
   * engine when it has no such session.
   */
  retire(peerId: string, generation: number): Descriptor | null {
    const session = this.#sessions.get(peerId);
    if (session !== undefined && session.generation === generation) return session.retire();
    this.assertOpen();
    this.write(retireCommand(this.token, peerId, generation));
    return null;
  }

  /** Asks the engine whether it is alive; resolves with its "attested" answer. */
  status(): Promise<{ status: EngineStatus; reason: string | null }> {
    this.assertOpen();
    return new Promise((resolve, reject) => {
      this.#requestStatus((answer) => {
        if (answer === null) reject(new DirectEngineError('engine-closed', 'the engine exited before it answered'));
        else resolve({ status: answer.status, reason: answer.reason });
      });
    });
  }

  /**
   * Closes the engine's input: the engine closes every session without a
   * word and exits. Resolves with the exit; kills the engine should it not
   * exit in time.
   */
  close(timeoutMs = CLOSE_TIMEOUT_MS): Promise<EngineExit> {
    if (this.#exit === undefined && !this.#closing) {
      this.#closing = true;
      this.#child.stdin.end();
      const timer = setTimeout(() => this.#child.kill('SIGKILL'), timeoutMs);
      void this.#exited.then(() => clearTimeout(timer));
    }
    return this.#exited;
  }

  /** @internal */
  assertOpen(): void {
    if (this.closed) refuse('engine-closed', 'the engine has exited or is closing');
  }

  /** @internal */
  write(line: string): void {
    this.assertOpen();
    this.#child.stdin.write(line);
  }

  /** @internal */
  forget(session: DirectSession): void {
    if (this.#sessions.get(session.peerId) === session) this.#sessions.delete(session.peerId);
  }

  #requestStatus(waiter: (event: StatusEvent | null) => void): void {
    this.write(statusRequestCommand(this.token));
    this.#attested.push(waiter);
  }

  #dispatch(event: EngineEvent): void {
    switch (event.type) {
      case MessageType.status:
        if (event.status === Status.attested) this.#attested.shift()?.(event);
        else this.emit('status', event.status, event.reason);
        return;
      case MessageType.peerStatus:
      case MessageType.signal:
      case MessageType.loopbackIce: {
        // Late events of a retired generation find no session and are dropped.
        const session = this.#sessions.get(event.peerId);
        if (session !== undefined && session.generation === event.generation) session.handle(event);
        return;
      }
      default:
        return;
    }
  }
}
