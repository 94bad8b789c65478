// Wiring a route into a WebRTC stack: the loopback TURN server as the only
// ICE server, relay candidates only, and the peer's relay candidate aimed at
// the one address this side's relay reaches. Browser-safe: no Node.js import,
// so a renderer loads it as it is ("./webrtc").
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
  bundlePolicy: 'max-bundle';
  rtcpMuxPolicy: 'require';
}

/** turn:ADDRESS:PORT?transport=udp, with an IPv6 address in brackets. */
export function turnUrl(credentials: LoopbackCredentials): string {
  const host = credentials.address.includes(':') ? `[${credentials.address}]` : credentials.address;
  return `turn:${host}:${credentials.port}?transport=udp`;
}

/**
 * The RTCPeerConnection configuration for a route: its loopback TURN server
 * as the only ICE server, and relay candidates only, so that the stack
 * gathers and uses nothing else. The server grants one allocation, ever:
 * every media section and RTCP share one transport (max-bundle, rtcp-mux),
 * and the candidate pool must stay empty (iceCandidatePoolSize 0), or the
 * pool's allocation takes the one the call needs.
 *
 * Without a relay: the same policies and no server yet, for a connection
 * made before the route stands, whose media can be negotiated meanwhile.
 * Set the relay's configuration before the connection's first local
 * description, which starts gathering (and, on an answerer, before the
 * peer's offer: a server changed under a transport asks for an ICE restart,
 * which would want a second allocation).
 */
export function rtcConfiguration(relay?: LoopbackRelay): RelayConfiguration {
  if (relay === undefined) {
    return { iceServers: [], iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' };
  }
  const { credentials } = relay;
  return {
    iceServers: [{ urls: [turnUrl(credentials)], username: credentials.username, credential: credentials.password }],
    iceTransportPolicy: 'relay',
    bundlePolicy: 'max-bundle',
    rtcpMuxPolicy: 'require',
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

// The peer's relay candidate as this side writes it: the highest priority
// a relay candidate can have (type preference 0, local preference 65535,
// component 1; RFC 8445 section 5.1.2.1).
const PEER_RELAY_FOUNDATION = 'peerrelay';
const PEER_RELAY_PRIORITY = 16777215;

function firstMid(sdp: string | undefined): string | undefined {
  return sdp === undefined ? undefined : /^a=mid:(\S+)/m.exec(sdp)?.[1];
}

/**
 * The peer's relay candidate of the ICE round that a description from the
 * peer opens, written by this side before the peer's own candidate comes:
 * the peer's relay can only be reached at this side's selected remote
 * endpoint, so that is the candidate (every candidate the peer sends is
 * readdressed to it anyway). Added right after the description, it lets the
 * stack ask its relay for the peer's permission at once, so the peer's first
 * checks already pass this side's relay: a relay drops what comes from a
 * peer without one (RFC 8656 section 9), and the peer's candidate reaches
 * this side only after the peer's own allocation and a signalling hop. Null
 * for a description without an ICE username fragment.
 */
export function peerRelayCandidate<T extends { sdp?: string }>(description: T, relay: LoopbackRelay):
  CandidateInit | null {
  const ufrag = iceUfrag(description.sdp);
  if (ufrag === undefined) return null;
  const { address, port } = relay.selectedRemoteEndpoint;
  const mid = firstMid(description.sdp);
  return {
    candidate: `candidate:${PEER_RELAY_FOUNDATION} 1 udp ${PEER_RELAY_PRIORITY} ${address} ${port} typ relay ` +
      `generation 0 ufrag ${ufrag}`,
    ...(mid === undefined ? {} : { sdpMid: mid }),
    sdpMLineIndex: 0,
    usernameFragment: ufrag,
  };
}

/** What the wiring needs of an RTCPeerConnection (a browser's, or werift's). */
export interface PeerConnectionLike {
  setConfiguration(configuration: RelayConfiguration): void;
  restartIce(): void;
  setRemoteDescription(description: { type: string; sdp?: string }): Promise<void>;
  addIceCandidate(candidate: CandidateInit): Promise<void>;
  getStats(): Promise<{ forEach(callback: (report: Record<string, unknown>) => void): void }>;
}

// Candidates of an ICE round that is not yet applied are held, up to this many.
const HELD_CANDIDATES = 64;

function iceUfrag(sdp: string | undefined): string | undefined {
  return sdp === undefined ? undefined : /^a=ice-ufrag:(\S+)/m.exec(sdp)?.[1];
}

function candidateUfrag(candidate: CandidateInit): string | undefined {
  return candidate.usernameFragment ?? (/ ufrag (\S+)/.exec(candidate.candidate ?? '')?.[1]);
}

/** The local candidate of the transport's selected pair, from getStats. */
export interface SelectedLocalCandidate {
  address: string;
  port: number;
  /** The ICE server the candidate was gathered from (Chromium reports it). */
  url?: string;
}

export async function selectedLocalCandidate(pc: Pick<PeerConnectionLike, 'getStats'>):
  Promise<SelectedLocalCandidate | undefined> {
  const reports = new Map<string, Record<string, unknown>>();
  (await pc.getStats()).forEach((report) => reports.set(String(report['id']), report));
  for (const report of reports.values()) {
    if (report['type'] !== 'transport' || typeof report['selectedCandidatePairId'] !== 'string') continue;
    const pair = reports.get(report['selectedCandidatePairId']);
    const local = pair === undefined ? undefined : reports.get(String(pair['localCandidateId']));
    if (local === undefined) return undefined;
    const address = String(local['address'] ?? local['ip'] ?? '');
    const url = typeof local['url'] === 'string' ? local['url'] : undefined;
    return { address, port: Number(local['port']), ...(url === undefined ? {} : { url }) };
  }
  return undefined;
}

/** Whether a selected local candidate is the relay candidate of a route's loopback relay. */
export function isOverRelay(candidate: SelectedLocalCandidate | undefined, relay: LoopbackRelay): boolean {
  if (candidate === undefined) return false;
  if (candidate.url !== undefined) return candidate.url === turnUrl(relay.credentials);
  const adv = relay.advertisedLocalEndpoint;
  return candidate.address === adv.address && candidate.port === adv.port;
}

/**
 * One peer connection on a route that is renewed under it. Make before
 * break: the next route's relay replaces the configuration before the ICE
 * restart, on both sides (an ICE restart allocates again on every server
 * the configuration names, and the old relay grants no second allocation);
 * the offerer restarts ICE and the app's own negotiation carries the offer;
 * the answerer's configuration moves as the restart offer is applied.
 * Remote descriptions and candidates go through the wiring, which aims them
 * at the relay of their ICE round, adds the peer's relay candidate with each
 * round's description, and holds a round's candidates until its description
 * is applied.
 */
export class RelayWiring {
  readonly #pc: PeerConnectionLike;
  #relay: LoopbackRelay;
  // The relay of the next ICE round, until its description is applied;
  // configured at once by the restarting side, at the round's offer by the other.
  #next: { relay: LoopbackRelay; configured: boolean } | undefined;
  #remoteUfrag: string | undefined;
  readonly #pastUfrags = new Set<string>();
  #held: CandidateInit[] = [];

  /** For a connection made with rtcConfiguration(relay). */
  constructor(pc: PeerConnectionLike, relay: LoopbackRelay) {
    this.#pc = pc;
    this.#relay = relay;
  }

  /** The relay that the current ICE round runs over. */
  get relay(): LoopbackRelay {
    return this.#relay;
  }

  /**
   * Moves to the next route's relay. The restarting side (restart true) sets
   * the configuration and restarts ICE, which fires "negotiationneeded". The
   * other side sets it when the restart offer comes, right before applying
   * it: a configuration whose servers change asks for an ICE restart of its
   * own, and an offer of this side crossing the peer's would gather on the
   * new relay once for nothing (it grants one allocation).
   */
  move(relay: LoopbackRelay, restart: boolean): void {
    this.#next = { relay, configured: restart };
    if (!restart) return;
    this.#pc.setConfiguration(rtcConfiguration(relay));
    this.#pc.restartIce();
  }

  /**
   * Applies a description from the peer: a new ICE round adopts the relay
   * set by move, candidates inside it are aimed at that relay, and the
   * peer's relay candidate of the round (peerRelayCandidate) is added right
   * after it.
   */
  async setRemoteDescription(description: { type: string; sdp?: string }): Promise<void> {
    const ufrag = iceUfrag(description.sdp);
    if (ufrag !== undefined && ufrag !== this.#remoteUfrag && this.#remoteUfrag !== undefined &&
        this.#next !== undefined) {
      if (!this.#next.configured) this.#pc.setConfiguration(rtcConfiguration(this.#next.relay));
      this.#relay = this.#next.relay;
      this.#next = undefined;
    }
    await this.#pc.setRemoteDescription(readdressRemoteDescription(description, this.#relay));
    if (ufrag !== undefined && ufrag !== this.#remoteUfrag) {
      if (this.#remoteUfrag !== undefined) this.#pastUfrags.add(this.#remoteUfrag);
      this.#remoteUfrag = ufrag;
      // The round's one reachable candidate, without waiting for the peer's.
      await this.#pc.addIceCandidate(peerRelayCandidate(description, this.#relay)!);
    }
    const held = this.#held;
    this.#held = [];
    for (const candidate of held) await this.addRemoteCandidate(candidate);
  }

  /**
   * Takes a candidate from the peer: one of a round whose description is
   * applied adds nothing new (that description brought the round's one
   * reachable candidate), one of a round not yet applied is held for it, and
   * one of a round that has passed is dropped. Before any description, the
   * candidate is aimed at the relay and added as it stands.
   */
  async addRemoteCandidate(candidate: CandidateInit): Promise<void> {
    const ufrag = candidateUfrag(candidate);
    if (ufrag !== undefined && this.#pastUfrags.has(ufrag)) return;
    if (ufrag !== undefined && ufrag !== this.#remoteUfrag) {
      if (this.#held.length < HELD_CANDIDATES) this.#held.push(candidate);
      return;
    }
    // Every relay candidate of the round is aimed at the one endpoint that
    // the round's own candidate (setRemoteDescription) already names.
    if (this.#remoteUfrag !== undefined && candidate.candidate !== undefined && candidate.candidate !== '') return;
    const aimed = readdressRemoteCandidate(candidate, this.#relay);
    if (aimed !== null) await this.#pc.addIceCandidate(aimed);
  }

  /** Whether the selected candidate pair runs over the relay. */
  async isOver(relay: LoopbackRelay): Promise<boolean> {
    return isOverRelay(await selectedLocalCandidate(this.#pc), relay);
  }
}
