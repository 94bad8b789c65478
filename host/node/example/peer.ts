// One side of the example: a Node.js host with the kit and werift. It meets
// its peer on the signalling channel, starts a session in its own engine,
// relays the engine's descriptors, and once the route stands opens a WebRTC
// data channel through the engine's loopback relay: messages both ways, then
// a burst of 200-byte messages each way for the throughput figure.
//
//   node dist/example/peer.js --name a --peer b --signalling HOST:PORT
//        --engine PATH --stun stun:HOST:PORT [--stun ...]
//
// Writes one JSON object a line: progress ({"t": ms since start, "step": ...})
// and at the end {"result": {...}} or {"error": "..."}; exits 0 on success.
import { randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';

import { RTCPeerConnection, type RTCDataChannel } from 'werift';

import {
  type Descriptor,
  DirectEngine,
  type DirectSession,
  type LoopbackRelay,
  readdressRemoteCandidate,
  readdressRemoteDescription,
  rtcConfiguration,
} from '../src/index.js';
import { SignallingClient } from './signalling.js';

const GREETINGS = 10;
const PAYLOAD_BYTES = 200;
const BURST_MS = 2000;
const BURST_MAX = 50_000;
const HIGH_WATER = 64 * 1024; // bytes queued in the channel before the sender waits
const SESSION_TTL_MS = 90_000;
const BYE_WAIT_MS = 2000;
const RUN_LIMIT_MS = 60_000;

type Body =
  | { kind: 'hello'; incarnation: string }
  | { kind: 'direct'; signal: Descriptor }
  | { kind: 'sdp'; description: { type: 'offer' | 'answer'; sdp: string } }
  | { kind: 'ice'; candidate: { candidate: string; sdpMid?: string; sdpMLineIndex?: number } };

const { values: args } = parseArgs({
  options: {
    name: { type: 'string' },
    peer: { type: 'string' },
    signalling: { type: 'string' },
    engine: { type: 'string' },
    stun: { type: 'string', multiple: true },
  },
});

const started = performance.now();
const elapsed = (): number => Math.round(performance.now() - started);
// Milestones of the set-up, ms after the session's start; the first of each name counts.
const setup: Record<string, number> = {};
let tStart = 0;
const mark = (name: string): void => {
  setup[name] ??= Math.round(performance.now() - tStart);
};
const report = (o: Record<string, unknown>): void => {
  process.stdout.write(`${JSON.stringify({ t: elapsed(), ...o })}\n`);
};

/** Resolves with the next value of a queue that is filled from callbacks. */
class Inbox<T> {
  readonly #items: T[] = [];
  readonly #waiters: Array<(item: T) => void> = [];

  put(item: T): void {
    const waiter = this.#waiters.shift();
    if (waiter !== undefined) waiter(item);
    else this.#items.push(item);
  }

  take(): Promise<T> {
    const item = this.#items.shift();
    if (item !== undefined) return Promise.resolve(item);
    return new Promise((resolve) => this.#waiters.push(resolve));
  }
}

function waitFor<T>(register: (done: (value: T) => void) => void): Promise<T> {
  return new Promise((resolve) => register(resolve));
}

async function main(): Promise<Record<string, unknown>> {
  const { name, peer, signalling, engine: executable } = args;
  const stunUrls = args.stun ?? [];
  if (!name || !peer || !signalling || !executable || stunUrls.length === 0) {
    throw new Error('usage: peer.js --name N --peer P --signalling HOST:PORT --engine PATH --stun URL');
  }
  const [host, port] = [signalling.slice(0, signalling.lastIndexOf(':')), signalling.slice(signalling.lastIndexOf(':') + 1)];
  const channel = await SignallingClient.connect(host, Number(port), name);
  // Messages of the peer, by kind, in arrival order.
  const hellos = new Inbox<string>();
  const early: Descriptor[] = []; // descriptors that came before our session
  const rtc = new Inbox<Body>();
  let session: DirectSession | undefined;
  const deliver = (signal: Descriptor): void => {
    try {
      const outcome = session!.remoteSignal(signal);
      report({ step: 'remote signal', state: signal.state, outcome });
    } catch (err) {
      report({ step: 'remote signal dropped', state: signal.state, error: (err as Error).message });
    }
  };
  channel.on('message', (from: string, body: Body) => {
    if (from !== peer) return;
    if (body.kind === 'hello') hellos.put(body.incarnation);
    else if (body.kind === 'direct' && session === undefined) early.push(body.signal);
    else if (body.kind === 'direct') deliver(body.signal);
    else rtc.put(body);
  });

  const engine = await DirectEngine.spawn({ executable, platform: 'desktop' });
  report({ step: 'engine', version: engine.version });

  // The peer's incarnation comes from our "presence" exchange; a real app
  // knows it from its own presence service.
  const incarnation = `inc-${randomBytes(8).toString('hex')}`;
  channel.send(peer, { kind: 'hello', incarnation });
  const peerIncarnation = await hellos.take();

  tStart = performance.now();
  session = engine.start({
    peerId: peer, localId: name, localIncarnation: incarnation, peerIncarnation, generation: 1,
    ttlMs: SESSION_TTL_MS, stunUrls,
  });
  report({ step: 'start', peer });
  session.on('signal', (descriptor) => {
    mark(descriptor.state);
    report({ step: 'signal', state: descriptor.state, endpoints: descriptor.endpoints?.length ?? 0 });
    channel.send(peer, { kind: 'direct', signal: descriptor });
  });
  session.on('status', (status, reason) => report({ step: 'status', status, reason }));
  for (const signal of early.splice(0)) deliver(signal);

  const relay = await new Promise<LoopbackRelay>((resolve, reject) => {
    const ended = (reason: string): void => reject(new Error(`session ended: ${reason}`));
    session!.once('end', ended);
    session!.once('relay', (r) => {
      session!.off('end', ended);
      resolve(r);
    });
  });
  const tRoute = performance.now();
  mark('route');
  report({
    step: 'relay', turn: `${relay.credentials.address}:${relay.credentials.port}`,
    local: relay.advertisedLocalEndpoint, remote: relay.selectedRemoteEndpoint,
  });

  // WebRTC over the relay: a offers, b answers; candidates and descriptions
  // from the peer are aimed at the endpoint our engine selected.
  const pc = new RTCPeerConnection(rtcConfiguration(relay));
  pc.onicecandidate = ({ candidate }) => {
    if (!candidate) return;
    mark('allocated');
    channel.send(peer, { kind: 'ice', candidate: candidate.toJSON() });
  };
  pc.iceConnectionStateChange.subscribe((state) => mark(`ice-${state}`));
  pc.connectionStateChange.subscribe((state) => {
    mark(`connection-${state}`);
    report({ step: 'peer connection', state });
  });
  const offerer = name < peer;
  let dc: RTCDataChannel;
  const opened = new Promise<RTCDataChannel>((resolve) => {
    if (offerer) {
      dc = pc.createDataChannel('chat');
      dc.onopen = () => resolve(dc);
    } else {
      pc.ondatachannel = ({ channel: incoming }) => {
        dc = incoming;
        if (dc.readyState === 'open') resolve(dc);
        else dc.onopen = () => resolve(dc);
      };
    }
  });
  const sendDescription = (): void => {
    const { type, sdp } = pc.localDescription!;
    mark(`local-${type}`);
    channel.send(peer, { kind: 'sdp', description: { type: type as 'offer' | 'answer', sdp } });
  };
  if (offerer) {
    await pc.setLocalDescription(await pc.createOffer());
    sendDescription();
  }
  let addedCandidates = 0;
  void (async () => {
    for (;;) {
      const body = await rtc.take();
      if (body.kind === 'sdp') {
        await pc.setRemoteDescription(readdressRemoteDescription(body.description, relay));
        mark(`remote-${body.description.type}`);
        if (body.description.type === 'offer') {
          await pc.setLocalDescription(await pc.createAnswer());
          sendDescription();
        }
      } else if (body.kind === 'ice') {
        const candidate = readdressRemoteCandidate(body.candidate, relay);
        if (candidate === null) continue;
        if (candidate.candidate !== body.candidate.candidate) {
          report({ step: 'readdressed', from: body.candidate.candidate, to: candidate.candidate });
        }
        await pc.addIceCandidate(candidate);
        addedCandidates++;
      }
    }
  })().catch((err) => report({ step: 'webrtc error', error: String(err) }));

  const channelOpen = await opened;
  const tOpen = performance.now();
  mark('channel-open');
  report({ step: 'data channel open', ms: Math.round(tOpen - tStart) });

  const result = await converse(channelOpen, name, peer, offerer);
  await pc.close();
  session.retire();
  const exit = await engine.close();
  channel.close();
  if (exit.code !== 0 || exit.stderr !== '') throw new Error(`engine exit ${JSON.stringify(exit)}`);
  return {
    name, startToRouteMs: Math.round(tRoute - tStart), startToOpenMs: Math.round(tOpen - tStart), setup,
    candidatesAdded: addedCandidates, route: { local: relay.advertisedLocalEndpoint, remote: relay.selectedRemoteEndpoint },
    ...result,
  };
}

/**
 * Greetings both ways, then a timed burst of 200-byte messages in each
 * direction (the offerer's first): each side reports what it received.
 */
async function converse(dc: RTCDataChannel, name: string, peer: string, sendsFirst: boolean):
  Promise<Record<string, unknown>> {
  const greetings: string[] = [];
  const burstDone = new Inbox<number>();
  const resultOfMine = new Inbox<{ count: number; ms: number }>();
  const byes = new Inbox<true>();
  let burst = { count: 0, first: 0, last: 0 };
  const greeted = waitFor<void>((done) => {
    dc.onMessage.subscribe((data) => {
      if (typeof data !== 'string') {
        if (burst.count === 0) burst.first = performance.now();
        burst.count++;
        burst.last = performance.now();
        return;
      }
      const control = JSON.parse(data) as {
        greeting?: string; burstEnd?: number; burstResult?: { count: number; ms: number }; bye?: true;
      };
      if (control.greeting !== undefined) {
        greetings.push(control.greeting);
        if (greetings.length === GREETINGS) done();
      } else if (control.burstEnd !== undefined) {
        burstDone.put(control.burstEnd);
      } else if (control.burstResult !== undefined) {
        resultOfMine.put(control.burstResult);
      } else if (control.bye) {
        byes.put(true);
      }
    });
  });
  for (let i = 1; i <= GREETINGS; i++) dc.send(JSON.stringify({ greeting: `hello from ${name} #${i}` }));
  await greeted;
  report({ step: 'greetings', from: peer, first: greetings[0], last: greetings[greetings.length - 1] });

  const send = async (): Promise<{ count: number; ms: number }> => {
    const payload = Buffer.alloc(PAYLOAD_BYTES, name);
    dc.bufferedAmountLowThreshold = HIGH_WATER / 4;
    let sent = 0;
    const until = performance.now() + BURST_MS;
    while (performance.now() < until && sent < BURST_MAX) {
      if (dc.bufferedAmount > HIGH_WATER) await dc.bufferedAmountLow.asPromise();
      dc.send(payload);
      sent++;
      // Let the stack run between sends: it encrypts and paces on this thread.
      if (sent % 50 === 0) await new Promise(setImmediate);
    }
    dc.send(JSON.stringify({ burstEnd: sent }));
    return resultOfMine.take();
  };
  const receive = async (): Promise<{ count: number; ms: number }> => {
    const expected = await burstDone.take();
    // Ordered and reliable: every message of the burst precedes its end.
    if (burst.count !== expected) throw new Error(`burst: ${burst.count} of ${expected} messages arrived`);
    const received = { count: burst.count, ms: Math.max(1, Math.round(burst.last - burst.first)) };
    burst = { count: 0, first: 0, last: 0 };
    dc.send(JSON.stringify({ burstResult: received }));
    return received;
  };
  const sentBurst = sendsFirst ? await send() : undefined;
  const receivedBurst = await receive();
  const sentLater = sendsFirst ? sentBurst! : await send();
  // Closing at once could cut off our last message: wait (briefly) until
  // the peer has said it is done too.
  dc.send(JSON.stringify({ bye: true }));
  await Promise.race([byes.take(), new Promise((resolve) => setTimeout(resolve, BYE_WAIT_MS))]);
  const rate = (b: { count: number; ms: number }): number => Math.round((b.count * 1000) / b.ms);
  report({ step: 'burst received', messages: receivedBurst.count, ms: receivedBurst.ms, perSecond: rate(receivedBurst) });
  return {
    greetings: greetings.length,
    received: { messages: receivedBurst.count, ms: receivedBurst.ms, perSecond: rate(receivedBurst) },
    sent: { messages: sentLater.count, ms: sentLater.ms, perSecond: rate(sentLater) },
  };
}

const limit = setTimeout(() => {
  report({ error: `not finished after ${RUN_LIMIT_MS / 1000} s` });
  process.exit(1);
}, RUN_LIMIT_MS);
main().then((result) => {
  clearTimeout(limit);
  report({ result });
  process.exit(0);
}, (err: unknown) => {
  clearTimeout(limit);
  report({ error: err instanceof Error ? err.message : String(err) });
  process.exit(1);
});
