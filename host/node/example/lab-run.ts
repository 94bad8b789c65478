// What the lab examples share: building and removing the NAT lab, the
// signalling channel on the lab's internet, and one peer host per home, each
// a Node.js program that reports progress and its result as JSON lines.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '../../../..');
const natlab = resolve(repo, 'scripts/natlab.py');
export const STUN = ['stun:203.0.113.10:3478', 'stun:203.0.113.11:3478'];
// The signalling service stands on the lab's internet, beside a STUN server.
export const SIGNALLING = '203.0.113.10:7000';
export const DEFAULT_ENGINE = process.env['ORBELUNE_ENGINE'] ?? resolve(repo, 'build/bin/orbelune-direct');

const started = performance.now();
export const secondsSinceStart = (): number => Math.round((performance.now() - started) / 1000);
export const say = (who: string, text: string): void => {
  process.stdout.write(`${((performance.now() - started) / 1000).toFixed(1).padStart(5)}s  ${who.padEnd(10)}: ${text}\n`);
};

function natlabRun(argv: string[]): string {
  return execFileSync('python3', [natlab, ...argv], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function inNamespace(prefix: string, role: string, argv: string[]): ChildProcess {
  return spawn('ip', ['netns', 'exec', `${prefix}-${role}`, ...argv], { stdio: ['ignore', 'pipe', 'pipe'] });
}

export interface PeerOutcome {
  result?: Record<string, unknown>;
  error?: string;
}

/** Runs a peer program in a host's namespace; its progress lines go through describe to say. */
function runPeer(prefix: string, side: 'a' | 'b', script: string, argv: string[],
  describe: (line: Record<string, unknown>) => string): Promise<PeerOutcome> {
  const other = side === 'a' ? 'b' : 'a';
  const child = inNamespace(prefix, `h${side}`, [
    process.execPath, resolve(here, script), '--name', side, '--peer', other, '--signalling', SIGNALLING,
    ...STUN.flatMap((url) => ['--stun', url]), ...argv,
  ]);
  let stderr = '';
  child.stderr!.on('data', (chunk: Buffer) => {
    stderr += chunk.toString();
  });
  const outcome: PeerOutcome = {};
  createInterface({ input: child.stdout! }).on('line', (text) => {
    let line: Record<string, unknown>;
    try {
      line = JSON.parse(text);
    } catch {
      say(`host ${side}`, text);
      return;
    }
    if ('result' in line) outcome.result = line['result'] as Record<string, unknown>;
    else if ('error' in line) outcome.error = String(line['error']);
    else say(`host ${side}`, describe(line));
  });
  return new Promise((done) => {
    child.on('close', (code) => {
      if (code !== 0 && outcome.error === undefined) outcome.error = `exit ${code}: ${stderr.trim().slice(-600)}`;
      done(outcome);
    });
  });
}

/** Which NAT each host sits behind, and which routers run a gateway daemon (default none). */
export interface LabModes {
  a: string;
  b: string;
  gateway?: string;
}

/** The gateway settings of the NAT matrix: none, router a's, router b's or both. */
export const GATEWAYS = ['off', 'a', 'b', 'both'];

/**
 * Builds a lab (a behind modeA, b behind modeB), starts the signalling
 * channel, runs the peer program on both hosts and removes the lab. Resolves
 * with both results; rejects with the first side's error.
 */
export async function runInLab(modes: LabModes, script: string, argv: string[],
  describe: (line: Record<string, unknown>) => string): Promise<[Record<string, unknown>, Record<string, unknown>]> {
  if (process.getuid?.() !== 0) throw new Error('the example needs root: it builds the NAT lab in network namespaces');
  const gateway = modes.gateway ?? 'off';
  if (!GATEWAYS.includes(gateway)) throw new Error(`--gateway: one of ${GATEWAYS.join(', ')}, got ${gateway}`);
  const gateways = (['a', 'b'] as const).filter((side) => gateway === side || gateway === 'both');
  say('lab', `building: a behind a ${modes.a} NAT, b behind a ${modes.b} NAT` +
    (gateways.length > 0 ? `, gateway on ${gateways.map((side) => `router ${side}`).join(' and ')}` : ''));
  const prefix = natlabRun(['up', '--a', modes.a, '--b', modes.b, ...gateways.map((side) => `--gateway-${side}`),
    '--check']).trim().split('\n').pop()!;
  let signalling: ChildProcess | undefined;
  try {
    signalling = inNamespace(prefix, 'inet', [process.execPath, resolve(here, 'signalling.js'), SIGNALLING]);
    await new Promise<void>((ready, failed) => {
      createInterface({ input: signalling!.stdout! }).once('line', () => ready());
      signalling!.once('close', (code) => failed(new Error(`the signalling channel exited (${code})`)));
    });
    say('signalling', `channel at ${SIGNALLING} on the lab's internet`);
    const [a, b] = await Promise.all([runPeer(prefix, 'a', script, argv, describe),
      runPeer(prefix, 'b', script, argv, describe)]);
    for (const [side, outcome] of [['a', a], ['b', b]] as const) {
      if (outcome.result === undefined) throw new Error(`host ${side}: ${outcome.error ?? 'no result'}`);
    }
    return [a.result!, b.result!];
  } finally {
    signalling?.kill('SIGTERM');
    natlabRun(['down', prefix]);
    say('lab', 'removed');
  }
}

export function endpointText(e: unknown): string {
  const ep = e as { type: string; address: string; port: number };
  return `${ep.type} ${ep.address}:${ep.port}`;
}
