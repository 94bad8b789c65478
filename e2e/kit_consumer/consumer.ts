// The same app in strict TypeScript, checked by tsc against the installed
// declarations only (no @types/node), then run.
import { DirectEngine, DirectEngineError, type EngineExit, resolveEngine } from '@orbelune/direct-host';

async function main(expectedVersion: string): Promise<void> {
  const executable: string = resolveEngine();
  const engine: DirectEngine = await DirectEngine.spawn({ platform: 'desktop' });
  if (engine.version !== expectedVersion) throw new Error(`engine version ${engine.version}, expected ${expectedVersion}`);
  const answer = await engine.status();
  if (answer.status !== 'attested') throw new Error(`status answered ${answer.status}`);
  const exit: EngineExit = await engine.close();
  if (exit.code !== 0 || exit.stderr !== '') throw new Error(`engine exit ${JSON.stringify(exit)}`);
  try {
    engine.start({ peerId: 'b', localId: 'a', localIncarnation: 'i', peerIncarnation: 'j', generation: 1, ttlMs: 5000,
      stunUrls: ['stun:192.0.2.1'] });
    throw new Error('a closed engine started a session');
  } catch (err) {
    if (!(err instanceof DirectEngineError) || err.code !== 'engine-closed') throw err;
  }
  console.log(`typescript: ${executable} ${engine.version}: hello, status, close`);
}

// The version comes as the one argument after the script.
declare const process: { argv: string[] };
await main(process.argv[2] ?? '');
