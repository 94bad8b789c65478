/**
 * Why the kit refused something. Every refusal happens in the app, before a
 * byte reaches the engine: the engine itself answers a command it cannot
 * accept by ending, and with it every session it runs.
 */
export type DirectEngineErrorCode =
  /** A value the engine's rules refuse (identifier, URL, time, generation). */
  | 'invalid-argument'
  /** Six sessions are registered already. */
  | 'session-limit'
  /** A session for this peer is registered already, whatever its generation. */
  | 'session-exists'
  /** No registered session for the peer that a signal comes from. */
  | 'no-session'
  /** A signal the engine would refuse as a descriptor. */
  | 'invalid-signal'
  /** A signal for another party, another incarnation or another attempt. */
  | 'foreign-signal'
  /** A signal of another generation, expired, for an ended session, or out of order. */
  | 'stale-signal'
  /** The engine has exited or is being closed. */
  | 'engine-closed'
  /** The engine did not start: it could not run, or it ended or answered otherwise before its acknowledgement. */
  | 'engine-refused'
  /** No engine executable for this platform: no platform package installed, or the override names nothing. */
  | 'engine-not-found'
  /** The engine wrote something this kit does not understand. */
  | 'protocol';

/** How an engine process ended. */
export interface EngineExit {
  /** The exit status, or null when a signal ended it. */
  code: number | null;
  /** The signal that ended it ("SIGKILL"), or null. */
  signal: string | null;
  /** Why it ended, as the kit saw it. */
  reason: string;
  /** What the engine wrote to standard error, up to 4 KiB (it never should: a loader error, a crash). */
  stderr: string;
}

export class DirectEngineError extends Error {
  readonly code: DirectEngineErrorCode;
  /** For "engine-refused": how the process ended before its acknowledgement. */
  readonly exit: EngineExit | undefined;

  constructor(code: DirectEngineErrorCode, message: string, options?: { cause?: unknown; exit?: EngineExit }) {
    super(message, options?.cause === undefined ? undefined : { cause: options.cause });
    this.name = 'DirectEngineError';
    this.code = code;
    this.exit = options?.exit;
  }
}

export function refuse(code: DirectEngineErrorCode, message: string): never {
  throw new DirectEngineError(code, message);
}
