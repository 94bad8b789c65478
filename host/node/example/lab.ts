// The example in the NAT lab: two Node.js hosts, one behind each emulated
// router, each with the kit, its own engine and werift, meet on a signalling
// channel that runs on the lab's internet, and open a WebRTC data channel
// through the two engines' loopback relays.
//
//   node dist/example/lab.js [--a MODE] [--b MODE] [--gateway off|a|b|both] [--engine PATH]   (as root)
//
// Builds the lab with scripts/natlab.py (router modes as there; default a
// cone, b symmetric-sequential), runs the signalling channel in the lab's
// internet and one peer host in each home, prints their progress and the
// figures, and removes the lab. Ends with "example OK" or "example FAILED"
// and a non-zero exit status on failure, within two minutes.
import { existsSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { DEFAULT_ENGINE, endpointText, runInLab, say, secondsSinceStart } from './lab-run.js';

const RUN_LIMIT_MS = 100_000;

const { values: args } = parseArgs({
  options: {
    a: { type: 'string', default: 'cone' },
    b: { type: 'string', default: 'symmetric-sequential' },
    gateway: { type: 'string', default: 'off' },
    engine: { type: 'string', default: DEFAULT_ENGINE },
  },
});

function describe(line: Record<string, unknown>): string {
  const { t: _t, step, ...rest } = line;
  switch (step) {
    case 'relay':
      return `relay at ${rest['turn']}: local ${endpointText(rest['local'])}, remote ${endpointText(rest['remote'])}`;
    case 'readdressed':
      return `peer's relay candidate readdressed:\n${' '.repeat(19)}${rest['from']}\n${' '.repeat(14)}-> ${rest['to']}`;
    default:
      return `${step}${Object.keys(rest).length ? ` ${JSON.stringify(rest)}` : ''}`;
  }
}

async function main(): Promise<string> {
  if (!existsSync(args.engine!)) throw new Error(`${args.engine} is not built (scripts/build.sh normal orbelune-direct)`);
  const [ra, rb] = await runInLab({ a: args.a!, b: args.b!, gateway: args.gateway! }, 'peer.js',
    ['--engine', args.engine!], describe);
  const rate = (r: Record<string, unknown>): number => (r['received'] as { perSecond: number }).perSecond;
  const figures = [
    `start to open data channel: a ${ra['startToOpenMs']} ms, b ${rb['startToOpenMs']} ms ` +
      `(route ready after ${ra['startToRouteMs']} / ${rb['startToRouteMs']} ms)`,
    `200-byte messages per second: a to b ${rate(rb)}, b to a ${rate(ra)}`,
  ];
  for (const [side, r] of [['a', ra], ['b', rb]] as const) {
    const at = r['setup'] as Record<string, number>;
    const ms = (name: string): string => String(at[name] ?? '?');
    figures.push(`${side}: start -> descriptor ${ms('descriptor')} ms -> route ${ms('route')} -> ` +
      `${at['local-offer'] !== undefined ? `offer ${ms('local-offer')}` : `answer ${ms('local-answer')}`} -> ` +
      `ICE connected ${ms('ice-connected')} -> DTLS ${ms('connection-connected')} -> ` +
      `data channel open ${ms('channel-open')}`);
  }
  for (const f of figures) say('figures', f);
  return `a (${args.a}) and b (${args.b}) opened a data channel through both engines; ` +
        `${ra['greetings']} + ${rb['greetings']} greetings crossed`;
}

const limit = setTimeout(() => {
  process.stderr.write(`example FAILED: not finished after ${RUN_LIMIT_MS / 1000} s\n`);
  process.exit(1);
}, RUN_LIMIT_MS);
main().then((summary) => {
  clearTimeout(limit);
  process.stdout.write(`example OK: ${summary} (${secondsSinceStart()} s)\n`);
}, (err: unknown) => {
  clearTimeout(limit);
  process.stderr.write(`example FAILED: ${err instanceof Error ? err.message : String(err)}\n`);
  process.exitCode = 1;
});
