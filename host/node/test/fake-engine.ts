// A stand-in for the engine in tests of the kit's process handling: it
// speaks the control protocol with canned behaviour and appends every line
// it reads to the file named by FAKE_ENGINE_LOG.
//
// Behaviour by the start's peer identifier:
//   "silent-*"  no event at all (the engine found no usable local address)
//   "expire-*"  the "probing" pair, then "unavailable" / "descriptor-expired"
//   "garbage-*" a line that is not JSON
//   otherwise   the "probing" pair, then a signal with one host endpoint
// A remote signal is answered with "probing" and the connection events
// (the relay's loopback port is 40000 plus the generation), or, for a
// generation listed in FAKE_ENGINE_FAIL_GENERATIONS, with "unavailable" /
// "direct-unavailable";
// a retire of a session with "generation-retired"; a status request with
// "attested". FAKE_ENGINE_ENDPOINTS (JSON) replaces the published
// descriptor's one host endpoint. FAKE_ENGINE_HELLO picks the answer to the hello: "ack"
// (default), "exit", "loader" (a loader error on standard error, status
// 127), "crash" (ended by SIGKILL), "other-token" or "garbage". FAKE_ENGINE_EXIT_ON names a
// command type after which the fake exits, as the engine does on a refusal.
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

type Msg = Record<string, unknown>;

const log = process.env['FAKE_ENGINE_LOG'];
const hello = process.env['FAKE_ENGINE_HELLO'] ?? 'ack';
const exitOn = process.env['FAKE_ENGINE_EXIT_ON'];
const failing = new Set((process.env['FAKE_ENGINE_FAIL_GENERATIONS'] ?? '').split(',').filter(Boolean).map(Number));
if (process.env['ORBELUNE_DIRECT_ONLY'] !== '1' || process.env['ORBELUNE_NO_RELAY'] !== '1' ||
    process.env['ORBELUNE_CONTROL_TRANSPORT'] !== 'stdio') {
  process.exit(0);
}
let token = '';
const sessions = new Map<string, Msg>();

function emit(event: Msg): void {
  const sorted = Object.fromEntries(Object.entries({ ...event, token, v: 1 }).sort(([a], [b]) => (a < b ? -1 : 1)));
  process.stdout.write(`${JSON.stringify(sorted)}\n`);
}

function peerStatus(start: Msg, status: string, reason: string | null = null): void {
  emit({ type: 'native-direct-peer-status-v1', peerId: start['to'], generation: start['generation'], status, reason });
}

function pair(start: Msg, status: string, reason: string | null = null): void {
  peerStatus(start, status, reason);
  emit({ type: 'native-direct-status-v1', status, reason });
}

function descriptor(start: Msg, state: string, endpoints: Msg[]): Msg {
  return {
    attemptToken: start['attemptToken'], capability: start['capability'], endpoints, eventId: start['eventId'],
    expiresAt: start['expiresAt'], from: start['from'], fromIncarnationId: start['fromIncarnationId'],
    generation: start['generation'], state, to: start['to'], toIncarnationId: start['toIncarnationId'],
    type: 'native-direct-signal', v: 1,
  };
}

const local = { address: '192.0.2.1', port: 5000, transport: 'udp', type: 'host' };
const published = process.env['FAKE_ENGINE_ENDPOINTS'] === undefined ? [local]
  : JSON.parse(process.env['FAKE_ENGINE_ENDPOINTS']) as Msg[];
const remote = { address: '198.51.100.2', port: 6000, transport: 'udp', type: 'host' };

function handle(m: Msg): void {
  const start = sessions.get(String(m['peerId'] ?? m['to']));
  switch (m['type']) {
    case 'native-direct-status-request-v1':
      emit({ type: 'native-direct-status-v1', status: 'attested', reason: null });
      return;
    case 'native-direct-start-v1': {
      const peer = String(m['to']);
      if (peer.startsWith('silent-')) return;
      if (peer.startsWith('garbage-')) {
        process.stdout.write('not json\n');
        return;
      }
      sessions.set(peer, m);
      pair(m, 'probing');
      if (peer.startsWith('expire-')) {
        sessions.delete(peer);
        pair(m, 'unavailable', 'descriptor-expired');
        return;
      }
      emit({ type: 'native-direct-signal-v1', peerId: peer, generation: m['generation'],
        signal: descriptor(m, 'descriptor', published) });
      return;
    }
    case 'native-direct-remote-signal-v1':
      if (start === undefined || start['generation'] !== m['generation']) return;
      if ((m['signal'] as Msg)['state'] !== 'descriptor') return; // the peer's probe-selected: no event
      peerStatus(start, 'probing');
      if (failing.has(Number(start['generation']))) {
        sessions.delete(String(start['to']));
        pair(start, 'unavailable', 'direct-unavailable');
        return;
      }
      emit({ type: 'native-direct-signal-v1', peerId: start['to'], generation: start['generation'],
        signal: descriptor(start, 'probe-selected', [local, remote]) });
      emit({
        type: 'native-direct-loopback-ice-v1', peerId: start['to'], generation: start['generation'],
        advertisedLocalEndpoint: local, selectedRemoteEndpoint: remote,
        credentials: { address: '127.0.0.1', expiresAt: start['expiresAt'], password: 'p'.repeat(64),
          port: 40000 + Number(start['generation']), username: 'u'.repeat(32) },
      });
      pair(start, 'connected');
      return;
    case 'native-direct-retire-v1':
      if (start !== undefined && start['generation'] === m['generation']) {
        sessions.delete(String(m['peerId']));
        peerStatus(start, 'unavailable', 'generation-retired');
      }
      return;
    default:
      return;
  }
}

let first = true;
createInterface({ input: process.stdin }).on('line', (text) => {
  if (log !== undefined) appendFileSync(log, `${text}\n`);
  const m = JSON.parse(text) as Msg;
  if (first) {
    first = false;
    token = String(m['token']);
    if (hello === 'exit') process.exit(0);
    if (hello === 'loader') {
      // What a dynamic loader writes when a library is missing.
      process.stderr.write('orbelune-direct: error while loading shared libraries: libexample.so.1\n');
      process.exit(127);
    }
    if (hello === 'crash') process.kill(process.pid, 'SIGKILL');
    if (hello === 'garbage') process.stdout.write('not json\n');
    if (hello === 'other-token') token = 'x'.repeat(40);
    emit({ type: 'direct-shell-hello-ack-v1', engine: 'orbelune-native-direct', policy: 'direct-only',
      version: '0.1.0' });
    return;
  }
  if (m['type'] === exitOn) process.exit(0);
  handle(m);
});
