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
  /** The engine did not start: not found, refused its environment or the hello. */
  | 'engine-refused'
  /** The engine wrote something this kit does not understand. */
  | 'protocol';

export class DirectEngineError extends Error {
  readonly code: DirectEngineErrorCode;

  constructor(code: DirectEngineErrorCode, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'DirectEngineError';
    this.code = code;
  }
}

export function refuse(code: DirectEngineErrorCode, message: string): never {
  throw new DirectEngineError(code, message);
}
