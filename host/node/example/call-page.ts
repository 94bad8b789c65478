/// <reference lib="dom" />
// The renderer of the long-call example, as a call app's page would be: one
// peer connection with the fake camera and microphone and an ordered,
// reliable data channel, on the relays that its host hands over through the
// kit's browser entry. The first offer and answer are written ahead of the
// route; later rounds follow the perfect-negotiation pattern. The host
// (call-peer.ts) drives it through two functions: window.fromHost(msg) in,
// and the exposed window.toHost(msg) out, and gets the page's milestones of
// the first call's set-up.
import { RelayWiring, rtcConfiguration } from '../src/webrtc.js';
import type { LoopbackRelay } from '../src/engine.js';

const PAYLOAD_BYTES = 200;
const SEND_EVERY_MS = 20;
const MOVE_POLL_MS = 20;

type FromHost =
  | { kind: 'prepare'; polite: boolean }
  | { kind: 'relay'; relay: LoopbackRelay }
  | { kind: 'move'; relay: LoopbackRelay; restart: boolean }
  | { kind: 'sdp'; description: RTCSessionDescriptionInit }
  | { kind: 'ice'; candidate: RTCIceCandidateInit }
  | { kind: 'finish' };

declare global {
  interface Window {
    fromHost(message: FromHost): Promise<void>;
    toHost(message: unknown): Promise<void>;
    figures(): Promise<Record<string, number>>;
  }
}

let pc: RTCPeerConnection;
let wiring: RelayWiring | undefined;
let dc: RTCDataChannel;
// The impolite side's first offer, written ahead of the relay; the polite
// side's copy of it, and the peer's candidates that came before the relay.
let firstOffer: RTCSessionDescriptionInit | undefined;
let peerOffer: RTCSessionDescriptionInit | undefined;
const earlyCandidates: RTCIceCandidateInit[] = [];
let polite = false;
let makingOffer = false;
let ignoreOffer = false;
let sender: ReturnType<typeof setInterval> | undefined;
let sent = 0;
let sendErrors = 0;
const received = new Set<number>();
let lastArrival = 0;
let maxGap = 0;
let peerSent = -1;
const send = (message: unknown): void => void window.toHost(message);
// Milestones of the first connection, each sent to the host once, in Unix
// milliseconds (the host's clock reads the same).
const marked = new Set<string>();
const mark = (name: string): void => {
  if (marked.has(name)) return;
  marked.add(name);
  send({ kind: 'mark', name, at: performance.timeOrigin + performance.now() });
};

function padded(seq: number): string {
  const text = JSON.stringify({ seq });
  return text + ' '.repeat(PAYLOAD_BYTES - text.length);
}

// The page makes its connection before the call is placed, as a call app
// shows its own preview first: camera and microphone, the connection (with
// no ICE server yet, so it gathers nothing), tracks and data channel. The
// impolite side then writes the first offer and sends it at once, so the
// media are negotiated while the engines make the route. At the relay both
// sides configure it and only then apply their first local description,
// which starts gathering on it: the offerer its offer, the answerer (after
// the peer's offer) its answer. Later rounds, the moves to renewed relays,
// follow the perfect-negotiation pattern.
async function prepare(asPolite: boolean): Promise<void> {
  polite = asPolite;
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: true, video: { width: 320, height: 240, frameRate: 15 },
  });
  pc = new RTCPeerConnection(rtcConfiguration());
  pc.onicecandidate = ({ candidate }) => {
    if (candidate) {
      mark('allocated');
      send({ kind: 'ice', candidate: candidate.toJSON() });
    }
  };
  pc.oniceconnectionstatechange = () => mark(`ice-${pc.iceConnectionState}`);
  pc.onconnectionstatechange = () => mark(`connection-${pc.connectionState}`);
  pc.onnegotiationneeded = async () => {
    // The first round is negotiated ahead (above), and nothing may start
    // gathering before the relay is configured.
    if (wiring === undefined || pc.remoteDescription === null) return;
    try {
      makingOffer = true;
      await pc.setLocalDescription();
      send({ kind: 'sdp', description: pc.localDescription!.toJSON() });
    } finally {
      makingOffer = false;
    }
  };
  for (const track of stream.getTracks()) pc.addTrack(track, stream);
  dc = pc.createDataChannel('numbers', { negotiated: true, id: 0, ordered: true });
  // Numbered messages start once the peer's channel is known to receive:
  // what arrives before the far end has opened its channel is not delivered.
  // Each side greets on open and again when it first hears a greeting, so a
  // greeting that came too early is made good.
  const start = (): void => {
    if (sender !== undefined) return;
    dc.send(JSON.stringify({ hello: true }));
    send({ kind: 'open' });
    sender = setInterval(() => {
      try {
        dc.send(padded(sent));
        sent++;
      } catch {
        sendErrors++;
      }
    }, SEND_EVERY_MS);
  };
  dc.onopen = () => {
    mark('channel-open');
    dc.send(JSON.stringify({ hello: true }));
  };
  dc.onmessage = ({ data }) => {
    const now = performance.now();
    if (lastArrival !== 0) maxGap = Math.max(maxGap, now - lastArrival);
    lastArrival = now;
    const m = JSON.parse(data as string) as { seq?: number; done?: number; hello?: true };
    if (m.hello) {
      mark('peer-heard');
      start();
      return;
    }
    if (m.seq !== undefined) received.add(m.seq);
    if (m.done !== undefined) {
      peerSent = m.done;
      send({ kind: 'peer-done', sent: m.done });
    }
  };
  if (!polite) {
    // Written now, set at the relay: setting it would start gathering.
    firstOffer = await pc.createOffer();
    send({ kind: 'sdp', description: firstOffer });
  }
}

/** The first relay: configured before the first local description, which gathers on it. */
async function open(relay: LoopbackRelay): Promise<void> {
  mark('page-relay');
  pc.setConfiguration(rtcConfiguration(relay));
  wiring = new RelayWiring(pc as never, relay);
  if (!polite) {
    await pc.setLocalDescription(firstOffer);
    mark('local-offer');
  } else if (peerOffer !== undefined) {
    await answer(peerOffer);
  }
  for (const candidate of earlyCandidates.splice(0)) await wiring.addRemoteCandidate(candidate);
}

async function answer(offer: RTCSessionDescriptionInit): Promise<void> {
  await wiring!.setRemoteDescription(offer as { type: string; sdp?: string });
  mark('remote-offer');
  await pc.setLocalDescription();
  mark(`local-${pc.localDescription!.type}`);
  send({ kind: 'sdp', description: pc.localDescription!.toJSON() });
}

async function onDescription(description: RTCSessionDescriptionInit): Promise<void> {
  mark(`page-got-${description.type}`);
  if (wiring === undefined) {
    // The peer's first offer, ahead of the relay: answered at the relay.
    peerOffer = description;
    return;
  }
  if (polite && description.type === 'offer' && pc.remoteDescription === null) {
    await answer(description);
    return;
  }
  const collision = description.type === 'offer' && (makingOffer || pc.signalingState !== 'stable');
  ignoreOffer = !polite && collision;
  if (ignoreOffer) return;
  await wiring.setRemoteDescription(description as { type: string; sdp?: string });
  mark(`remote-${description.type}`);
  if (description.type === 'offer') {
    await pc.setLocalDescription();
    send({ kind: 'sdp', description: pc.localDescription!.toJSON() });
  }
}

async function move(relay: LoopbackRelay, restart: boolean): Promise<void> {
  const since = performance.now();
  wiring!.move(relay, restart);
  while (!(await wiring!.isOver(relay))) await new Promise((r) => setTimeout(r, MOVE_POLL_MS));
  send({ kind: 'moved', generation: relay.generation, ms: Math.round(performance.now() - since) });
}

// Messages from the host are handled one after the other, in the order
// they came: the peer's first offer may arrive while the connection is
// still being made.
let inbox: Promise<void> = Promise.resolve();
window.fromHost = (m: FromHost): Promise<void> => {
  inbox = inbox.then(() => handle(m));
  return inbox;
};

async function handle(m: FromHost): Promise<void> {
  try {
    switch (m.kind) {
      case 'prepare':
        await prepare(m.polite);
        send({ kind: 'ready' });
        return;
      case 'relay':
        await open(m.relay);
        return;
      case 'move':
        void move(m.relay, m.restart);
        return;
      case 'sdp':
        await onDescription(m.description);
        return;
      case 'ice':
        if (wiring === undefined) {
          earlyCandidates.push(m.candidate);
          return;
        }
        try {
          await wiring.addRemoteCandidate(m.candidate);
        } catch (err) {
          if (!ignoreOffer) throw err;
        }
        return;
      case 'finish':
        clearInterval(sender);
        dc.send(JSON.stringify({ done: sent }));
        return;
    }
  } catch (err) {
    send({ kind: 'error', error: String(err) });
  }
}

window.figures = async (): Promise<Record<string, number>> => {
  let framesDecoded = 0;
  (await pc.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') framesDecoded += r.framesDecoded ?? 0;
  });
  const lost = peerSent < 0 ? -1 : peerSent - received.size;
  const missing: number[] = [];
  for (let seq = 0; seq < peerSent && missing.length < 5; seq++) if (!received.has(seq)) missing.push(seq);
  return {
    sent, sendErrors, received: received.size, lost, firstMissing: missing[0] ?? -1, lastSeq: Math.max(-1, ...received),
    maxGapMs: Math.round(maxGap), framesDecoded,
  };
};
