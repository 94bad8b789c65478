// The long-call example: a call of any length over routes that last 25 s.
// Two hosts in the NAT lab (a behind a cone NAT, b behind a sequential
// symmetric one), each a Node.js process with the kit and its two engines,
// each driving a real Chromium started inside its own namespace, with the
// fake camera and microphone: one peer connection with audio, video and an
// ordered reliable data channel over the loopback relays only. Each side
// sends a numbered 200-byte message every 20 ms while the kit renews the
// route under the call, three times.
//
//   node dist/example/long-call.js [--a MODE] [--b MODE] [--gateway off|a|b|both] [--engine PATH] [--renewals N]
//                                  [--extensions port-spray]   (as root)
//
// With --extensions port-spray both hosts switch the port-spray search on,
// which carries a call between a cone and a random NAT (--b symmetric-random);
// every renewal searches anew.
//
// Prints progress, the figures, and last one line: "long call OK: ..." or
// "long call FAILED: ..." with a non-zero exit status on any lost message,
// a renewal that did not move the selected pair, or a gap over 1 s.
import { existsSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { DEFAULT_ENGINE, endpointText, runInLab, say, secondsSinceStart } from './lab-run.js';

const TTL_MS = 25_000;
// Renewal starts 12 s before a relay ends: gathering, signalling and probing
// take a few seconds in the lab, more on a loaded machine, and the ICE
// restart must be over well before the old relay goes.
const MARGIN_MS = 12_000;
const MAX_GAP_MS = 1000;
const RUN_LIMIT_MS = 240_000;

const { values: args } = parseArgs({
  options: {
    a: { type: 'string', default: 'cone' },
    b: { type: 'string', default: 'symmetric-sequential' },
    gateway: { type: 'string', default: 'off' },
    engine: { type: 'string', default: DEFAULT_ENGINE },
    renewals: { type: 'string', default: '3' },
    extensions: { type: 'string', default: '' },
  },
});

function describe(line: Record<string, unknown>): string {
  const { t: _t, step, ...rest } = line;
  switch (step) {
    case 'relay':
      return `generation ${rest['generation']} relay at ${rest['turn']}: local ${endpointText(rest['local'])}, ` +
        `remote ${endpointText(rest['remote'])}`;
    default:
      return `${step}${Object.keys(rest).length ? ` ${JSON.stringify(rest)}` : ''}`;
  }
}

interface Move { generation: number; renewalMs: number; moveMs: number; framesDecoded: number }

// The first generation's milestones, host's and page's, by name, as printed.
const MILESTONES: ReadonlyArray<[string, string]> = [
  ['placed', 'call placed'], ['descriptor', 'descriptor'], ['peer-descriptor', "peer's descriptor"],
  ['route', 'route'], ['peer-probe-selected', "peer's route"], ['relay', 'relay to the app'],
  ['page-relay', 'page has it'], ['local-offer', 'offer set'], ['remote-offer', "peer's offer set"],
  ['local-answer', 'answer set'], ['remote-answer', "peer's answer set"], ['allocated', 'allocated'],
  ['host-sent-offer', 'host sent offer'], ['host-got-offer', "host got peer's offer"],
  ['page-got-offer', "page got peer's offer"], ['host-sent-answer', 'host sent answer'],
  ['host-got-answer', "host got peer's answer"], ['page-got-answer', "page got peer's answer"],
  ['ice-checking', 'ICE checking'], ['ice-connected', 'ICE connected'], ['connection-connected', 'DTLS connected'],
  ['channel-open', 'data channel open'], ['peer-heard', 'peer heard'],
];

/** The first call's set-up of one side: every milestone, then the stretches that make it up. */
function setupFigures(side: string, setup: Record<string, number>): string[] {
  const at = (name: string): number | undefined => setup[name];
  const listed = MILESTONES.filter(([name]) => at(name) !== undefined)
    .sort((x, y) => at(x[0])! - at(y[0])!)
    .map(([name, label]) => `${label} ${at(name)}`);
  const ms = (name: string): string => String(at(name) ?? '?');
  // This side's first local description starts its gathering: its offer, or its answer.
  const described = at('local-offer') ?? at('local-answer');
  const stretch = (from: number | undefined, to: number | undefined): string =>
    (from === undefined || to === undefined ? '?' : String(to - from));
  return [
    `${side}: first call's set-up, ms after start: ${listed.join(', ')}`,
    `${side}: start -> descriptor ${ms('descriptor')} ms -> route ${ms('route')} -> ICE connected ` +
      `${ms('ice-connected')} -> DTLS ${ms('connection-connected')} -> data channel open ${ms('channel-open')}`,
    `${side}: route -> open ${stretch(at('route'), at('channel-open'))} ms: the peer's route ` +
      `${stretch(at('route'), at('relay'))}, to the first local description ${stretch(at('relay'), described)}, ` +
      `to the browser's TURN allocation ${stretch(described, at('allocated'))}, to ICE connected ` +
      `${stretch(at('allocated'), at('ice-connected'))}, DTLS ${stretch(at('ice-connected'), at('connection-connected'))}, ` +
      `data channel ${stretch(at('connection-connected'), at('channel-open'))}`,
  ];
}

async function main(): Promise<string> {
  if (!existsSync(args.engine!)) throw new Error(`${args.engine} is not built (scripts/build.sh normal orbelune-direct)`);
  const wanted = Number(args.renewals);
  const [ra, rb] = await runInLab({ a: args.a!, b: args.b!, gateway: args.gateway! }, 'call-peer.js', [
    '--engine', args.engine!, '--ttl', String(TTL_MS), '--margin', String(MARGIN_MS), '--renewals', String(wanted),
    '--extensions', args.extensions!,
  ], describe);
  const problems: string[] = [];
  const [sa, sb] = [ra['setup'] as Record<string, number>, rb['setup'] as Record<string, number>];
  say('figures', `first call's set-up: b placed the call ${sb['origin']! - sa['origin']!} ms after a (one clock)`);
  for (const [side, setup] of [['a', sa], ['b', sb]] as const) {
    for (const line of setupFigures(side, setup)) say('figures', line);
  }
  for (const [side, r] of [['a', ra], ['b', rb]] as const) {
    const moves = r['moves'] as Move[];
    say('figures', `${side}: renewal time (next generation started to selected pair moved) ` +
      `${moves.map((m) => `${m.renewalMs} ms`).join(', ')}; restart to move ${moves.map((m) => `${m.moveMs} ms`).join(', ')}`);
    say('figures', `${side}: ${r['sent']} sent (${r['sendErrors']} refused), ${r['received']} received, ` +
      `${r['lost']} of the peer's lost (first ${r['firstMissing']}, last received ${r['lastSeq']}), ` +
      `max gap ${r['maxGapMs']} ms; video frames decoded at each move ${moves.map((m) => m.framesDecoded).join(', ')}, ` +
      `at the end ${r['framesDecoded']}`);
    say('figures', `${side}: kit cost per renewal: ${r['engineProcesses']} engine processes, the spare's resident ` +
      `memory ${Math.round(Number(r['spareEngineKiB']) / 102.4) / 10} MiB`);
    if (moves.length < wanted) problems.push(`${side}: ${moves.length} of ${wanted} renewals moved the selected pair`);
    if (r['lost'] !== 0) problems.push(`${side}: ${r['lost']} messages of the peer lost`);
    if (Number(r['maxGapMs']) > MAX_GAP_MS) problems.push(`${side}: a gap of ${r['maxGapMs']} ms`);
    const frames = [...moves.map((m) => m.framesDecoded), Number(r['framesDecoded'])];
    if (frames.some((f, i) => i > 0 && f <= frames[i - 1]!) || frames[0] === 0) {
      problems.push(`${side}: video frames decoded did not grow across every renewal (${frames.join(', ')})`);
    }
  }
  if (problems.length > 0) throw new Error(problems.join('; '));
  const renewals = Math.min((ra['moves'] as Move[]).length, (rb['moves'] as Move[]).length);
  return `${renewals} renewals, ${Number(ra['lost']) + Number(rb['lost'])} lost, ` +
    `max gap ${Math.max(Number(ra['maxGapMs']), Number(rb['maxGapMs']))} ms, ` +
    `video frames decoded a ${ra['framesDecoded']} b ${rb['framesDecoded']}`;
}

const limit = setTimeout(() => {
  process.stdout.write(`long call FAILED: not finished after ${RUN_LIMIT_MS / 1000} s\n`);
  process.exit(1);
}, RUN_LIMIT_MS);
main().then((summary) => {
  clearTimeout(limit);
  say('lab', `ran ${secondsSinceStart()} s`);
  process.stdout.write(`long call OK: ${summary}\n`);
}, (err: unknown) => {
  clearTimeout(limit);
  process.stdout.write(`long call FAILED: ${err instanceof Error ? err.message : String(err)}\n`);
  process.exitCode = 1;
});
