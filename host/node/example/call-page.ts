/// <reference lib="dom" />
// The renderer of the long-call example, as a call app's page would be: one
// peer connection with the fake camera and microphone and an ordered,
// reliable data channel, negotiated by the perfect-negotiation pattern, on
// the relays that its host hands over through the kit's browser entry. The
// host (call-peer.ts) drives it through two functions: window.fromHost(msg)
// in, and the exposed window.toHost(msg) out.
import { RelayWiring, rtcConfiguration } from '../src/webrtc.js';
import type { LoopbackRelay } from '../src/engine.js';

const PAYLOAD_BYTES = 200;
const SEND_EVERY_MS = 20;
const MOVE_POLL_MS = 20;

type FromHost =
  | { kind: 'relay'; relay: LoopbackRelay; polite: boolean }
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
let wiring: RelayWiring;
let dc: RTCDataChannel;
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

function padded(seq: number): string {
  const text = JSON.stringify({ seq });
  return text + ' '.repeat(PAYLOAD_BYTES - text.length);
}

async function open(relay: LoopbackRelay): Promise<void> {
  pc = new RTCPeerConnection(rtcConfiguration(relay));
  wiring = new RelayWiring(pc as never, relay);
  pc.onicecandidate = ({ candidate }) => {
    if (candidate) send({ kind: 'ice', candidate: candidate.toJSON() });
  };
  pc.onnegotiationneeded = async () => {
    try {
      makingOffer = true;
      await pc.setLocalDescription();
      send({ kind: 'sdp', description: pc.localDescription!.toJSON() });
    } finally {
      makingOffer = false;
    }
  };
  const media = await navigator.mediaDevices.getUserMedia({
    audio: true, video: { width: 320, height: 240, frameRate: 15 },
  });
  for (const track of media.getTracks()) pc.addTrack(track, media);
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
  dc.onopen = () => dc.send(JSON.stringify({ hello: true }));
  dc.onmessage = ({ data }) => {
    const now = performance.now();
    if (lastArrival !== 0) maxGap = Math.max(maxGap, now - lastArrival);
    lastArrival = now;
    const m = JSON.parse(data as string) as { seq?: number; done?: number; hello?: true };
    if (m.hello) {
      start();
      return;
    }
    if (m.seq !== undefined) received.add(m.seq);
    if (m.done !== undefined) {
      peerSent = m.done;
      send({ kind: 'peer-done', sent: m.done });
    }
  };
}

async function onDescription(description: RTCSessionDescriptionInit): Promise<void> {
  const collision = description.type === 'offer' && (makingOffer || pc.signalingState !== 'stable');
  ignoreOffer = !polite && collision;
  if (ignoreOffer) return;
  await wiring.setRemoteDescription(description as { type: string; sdp?: string });
  if (description.type === 'offer') {
    await pc.setLocalDescription();
    send({ kind: 'sdp', description: pc.localDescription!.toJSON() });
  }
}

async function move(relay: LoopbackRelay, restart: boolean): Promise<void> {
  const since = performance.now();
  wiring.move(relay, restart);
  while (!(await wiring.isOver(relay))) await new Promise((r) => setTimeout(r, MOVE_POLL_MS));
  send({ kind: 'moved', generation: relay.generation, ms: Math.round(performance.now() - since) });
}

window.fromHost = async (m: FromHost): Promise<void> => {
  try {
    switch (m.kind) {
      case 'relay':
        polite = m.polite;
        await open(m.relay);
        return;
      case 'move':
        void move(m.relay, m.restart);
        return;
      case 'sdp':
        await onDescription(m.description);
        return;
      case 'ice':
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
};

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
