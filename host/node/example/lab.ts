// The example in the NAT lab: two Node.js hosts, one behind each emulated
// router, each with the kit, its own engine and werift, meet on a signalling
// channel that runs on the lab's internet, and open a WebRTC data channel
// through the two engines' loopback relays.
//
//   node dist/example/lab.js [--a MODE] [--b MODE] [--engine PATH]   (as root)
//
// Builds the lab with scripts/natlab.py (router modes as there; default a
// cone, b symmetric-sequential), runs the signalling channel in the lab's
// internet and one peer host in each home, prints their progress and the
// figures, and removes the lab. Ends with "example OK" or "example FAILED"
// and a non-zero exit status on failure, within two minutes.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../../..');
const natlab = resolve(repo, 'scripts/natlab.py');
const STUN = ['stun:203.0.113.10:3478', 'stun:203.0.113.11:3478'];
// The signalling service stands on the lab's internet, beside a STUN server.
const SIGNALLING = '203.0.113.10:7000';
const RUN_LIMIT_MS = 100_000;

const { values: args } = parseArgs({
  options: {
    a: { type: 'string', default: 'cone' },
    b: { type: 'string', default: 'symmetric-sequential' },
    engine: { type: 'string', default: process.env['ORBELUNE_ENGINE'] ?? resolve(repo, 'build/bin/orbelune-direct') },
  },
});

const started = performance.now();
const say = (who: string, text: string): void => {
  process.stdout.write(`${((performance.now() - started) / 1000).toFixed(1).padStart(5)}s  ${who.padEnd(10)}: ${text}\n`);
};

function natlabRun(argv: string[]): string {
  return execFileSync('python3', [natlab, ...argv], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function inNamespace(prefix: string, role: string, argv: string[]): ChildProcess {
  return spawn('ip', ['netns', 'exec', `${prefix}-${role}`, ...argv], { stdio: ['ignore', 'pipe', 'pipe'] });
}

interface PeerOutcome {
  result?: Record<string, unknown>;
  error?: string;
}

function runPeer(prefix: string, side: 'a' | 'b', engine: string): Promise<PeerOutcome> {
  const other = side === 'a' ? 'b' : 'a';
  const child = inNamespace(prefix, `h${side}`, [
    process.execPath, resolve(here, 'peer.js'), '--name', side, '--peer', other, '--signalling', SIGNALLING,
    '--engine', engine, ...STUN.flatMap((url) => ['--stun', url]),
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

function endpoint(e: unknown): string {
  const ep = e as { type: string; address: string; port: number };
  return `${ep.type} ${ep.address}:${ep.port}`;
}

function describe(line: Record<string, unknown>): string {
  const { t: _t, step, ...rest } = line;
  switch (step) {
    case 'relay':
      return `relay at ${rest['turn']}: local ${endpoint(rest['local'])}, remote ${endpoint(rest['remote'])}`;
    case 'readdressed':
      return `peer's relay candidate readdressed:\n${' '.repeat(19)}${rest['from']}\n${' '.repeat(14)}-> ${rest['to']}`;
    default:
      return `${step}${Object.keys(rest).length ? ` ${JSON.stringify(rest)}` : ''}`;
  }
}

async function main(): Promise<string> {
  if (process.getuid?.() !== 0) throw new Error('the example needs root: it builds the NAT lab in network namespaces');
  if (!existsSync(args.engine!)) throw new Error(`${args.engine} is not built (scripts/build.sh normal orbelune-direct)`);
  say('lab', `building: a behind a ${args.a} NAT, b behind a ${args.b} NAT`);
  const prefix = natlabRun(['up', '--a', args.a!, '--b', args.b!, '--check']).trim().split('\n').pop()!;
  let signalling: ChildProcess | undefined;
  try {
    signalling = inNamespace(prefix, 'inet', [process.execPath, resolve(here, 'signalling.js'), SIGNALLING]);
    await new Promise<void>((ready, failed) => {
      createInterface({ input: signalling!.stdout! }).once('line', () => ready());
      signalling!.once('close', (code) => failed(new Error(`the signalling channel exited (${code})`)));
    });
    say('signalling', `channel at ${SIGNALLING} on the lab's internet`);
    const [a, b] = await Promise.all([runPeer(prefix, 'a', args.engine!), runPeer(prefix, 'b', args.engine!)]);
    for (const [side, outcome] of [['a', a], ['b', b]] as const) {
      if (outcome.result === undefined) throw new Error(`host ${side}: ${outcome.error ?? 'no result'}`);
    }
    const ra = a.result!;
    const rb = b.result!;
    const rate = (r: Record<string, unknown>): number => (r['received'] as { perSecond: number }).perSecond;
    const figures = [
      `start to open data channel: a ${ra['startToOpenMs']} ms, b ${rb['startToOpenMs']} ms ` +
        `(route ready after ${ra['startToRouteMs']} / ${rb['startToRouteMs']} ms)`,
      `200-byte messages per second: a to b ${rate(rb)}, b to a ${rate(ra)}`,
    ];
    for (const f of figures) say('figures', f);
    return `a (${args.a}) and b (${args.b}) opened a data channel through both engines; ` +
      `${ra['greetings']} + ${rb['greetings']} greetings crossed`;
  } finally {
    signalling?.kill('SIGTERM');
    natlabRun(['down', prefix]);
    say('lab', 'removed');
  }
}

const limit = setTimeout(() => {
  process.stderr.write(`example FAILED: not finished after ${RUN_LIMIT_MS / 1000} s\n`);
  process.exit(1);
}, RUN_LIMIT_MS);
main().then((summary) => {
  clearTimeout(limit);
  process.stdout.write(`example OK: ${summary} (${Math.round((performance.now() - started) / 1000)} s)\n`);
}, (err: unknown) => {
  clearTimeout(limit);
  process.stderr.write(`example FAILED: ${err instanceof Error ? err.message : String(err)}\n`);
  process.exitCode = 1;
});
