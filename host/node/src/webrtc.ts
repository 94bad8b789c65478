// Wiring a route into a WebRTC stack: the loopback TURN server as the only
// ICE server, relay candidates only, and the peer's relay candidate aimed at
// the one address this side's relay reaches.
import type { LoopbackCredentials } from './events.js';
import type { LoopbackRelay } from './engine.js';

export interface RelayIceServer {
  urls: string[];
  username: string;
  credential: string;
}

export interface RelayConfiguration {
  iceServers: RelayIceServer[];
  iceTransportPolicy: 'relay';
}

/** turn:ADDRESS:PORT?transport=udp, with an IPv6 address in brackets. */
export function turnUrl(credentials: LoopbackCredentials): string {
  const host = credentials.address.includes(':') ? `[${credentials.address}]` : credentials.address;
  return `turn:${host}:${credentials.port}?transport=udp`;
}

/**
 * The RTCPeerConnection configuration for a route: its loopback TURN server
 * as the only ICE server, and relay candidates only, so that the stack
 * gathers and uses nothing else. The server grants one allocation.
 */
export function rtcConfiguration(relay: LoopbackRelay): RelayConfiguration {
  const { credentials } = relay;
  return {
    iceServers: [{ urls: [turnUrl(credentials)], username: credentials.username, credential: credentials.password }],
    iceTransportPolicy: 'relay',
  };
}

export interface CandidateInit {
  candidate?: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
  usernameFragment?: string | null;
}

// candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY ADDRESS PORT typ TYPE ...
// (RFC 8839 section 5.1), with or without the "a=" of an SDP line.
const CANDIDATE = /^(a=)?(candidate:\S+ \d+ )(\S+)( \d+ )(\S+) (\d+)( typ )(\S+)(.*)$/i;

function readdressText(text: string, relay: LoopbackRelay): string | null {
  const m = CANDIDATE.exec(text.trim());
  if (m === null) return null;
  const [, a = '', head, transport, priority, address, port, typ, type, rest] = m;
  if (transport!.toLowerCase() !== 'udp' || type!.toLowerCase() !== 'relay') return null;
  const target = relay.selectedRemoteEndpoint;
  if (address === target.address && Number(port) === target.port) return text;
  return `${a}${head}${transport}${priority}${target.address} ${target.port}${typ}${type}${rest}`;
}

/**
 * Aims a candidate from the peer at this side's selected remote endpoint.
 * The peer's stack announces its relay candidate at its own advertised
 * address, but this side's relay sends to, and accepts from, only the
 * endpoint its engine selected (they differ, for example, when the peer
 * sits behind a symmetric NAT and was reached on a predicted port).
 *
 * Takes the candidate text or an RTCIceCandidateInit and returns the same
 * kind; returns null for a candidate that the relay cannot reach (anything
 * but a UDP relay candidate), which the host does not add. The empty
 * end-of-candidates marker passes unchanged.
 */
export function readdressRemoteCandidate(candidate: string, relay: LoopbackRelay): string | null;
export function readdressRemoteCandidate<T extends CandidateInit>(candidate: T, relay: LoopbackRelay): T | null;
export function readdressRemoteCandidate(candidate: string | CandidateInit, relay: LoopbackRelay):
  string | CandidateInit | null {
  if (typeof candidate === 'string') return candidate === '' ? candidate : readdressText(candidate, relay);
  if (candidate.candidate === undefined || candidate.candidate === '') return candidate;
  const text = readdressText(candidate.candidate, relay);
  return text === null ? null : { ...candidate, candidate: text };
}

/**
 * The same for a whole session description from the peer whose candidates
 * travel inside it: every relay candidate line readdressed, every other
 * candidate line dropped.
 */
export function readdressRemoteDescription<T extends { type: string; sdp?: string }>(description: T,
  relay: LoopbackRelay): T {
  if (description.sdp === undefined) return description;
  const eol = description.sdp.includes('\r\n') ? '\r\n' : '\n';
  const lines: string[] = [];
  for (const line of description.sdp.split(eol)) {
    if (!line.startsWith('a=candidate:')) {
      lines.push(line);
      continue;
    }
    const text = readdressText(line, relay);
    if (text !== null) lines.push(text);
  }
  return { ...description, sdp: lines.join(eol) };
}
