// An app in plain JavaScript (ESM) that installed the packed kit and its
// engine package: the kit finds the engine by itself.
import { DirectEngine, resolveEngine } from '@orbelune/direct-host';

const [expectedVersion] = process.argv.slice(2);
const executable = resolveEngine();
if (!executable.includes('/node_modules/@orbelune/direct-engine-linux-')) {
  throw new Error(`resolveEngine() found ${executable}, not the installed engine package`);
}
const engine = await DirectEngine.spawn();
if (engine.version !== expectedVersion) throw new Error(`engine version ${engine.version}, expected ${expectedVersion}`);
const answer = await engine.status();
if (answer.status !== 'attested' || answer.reason !== null) throw new Error(`status answered ${JSON.stringify(answer)}`);
const exit = await engine.close();
if (exit.code !== 0 || exit.signal !== null || exit.stderr !== '') throw new Error(`engine exit ${JSON.stringify(exit)}`);
console.log(`javascript: ${executable} ${engine.version}: hello, status, close`);
