// What a renderer's type check sees: the kit's declarations with the DOM's
// library and without Node's types.
import type { DirectEngineErrorCode, LoopbackRelay, SessionEvents } from '@orbelune/direct-host';
import { rtcConfiguration } from '@orbelune/direct-host';

export function configure(relay: LoopbackRelay): RTCConfiguration {
  return rtcConfiguration(relay) as RTCConfiguration;
}
export type Why = DirectEngineErrorCode | SessionEvents['end'][0];
