// What this network lets the engine do, asked once at start-up: the
// candidates the engine publishes here, how the NAT in front of the machine
// maps ports, whether a gateway grants a port mapping, whether IPv6 is
// global, and which kinds of peer can therefore be reached directly.
//
// The engine publishes its candidates in a descriptor, which does not tell
// an observed server-reflexive port from a predicted one; so the kit asks
// the STUN servers itself, from one socket of its own, one server after the
// other, and judges the mapping from what they saw. Then it starts engine
// sessions towards no real peer, reads their descriptors, retires them and
// closes the engine: one with the STUN servers, and one without any, whose
// gateway mapping cannot hide behind a server-reflexive candidate of the same
// address and port. The engine asks the machine's default gateway for each
// port mapping, and deletes it again when the session is retired.
import { randomBytes } from 'node:crypto';
import { type Socket, createSocket } from 'node:dgram';
import { lookup } from 'node:dns/promises';
import { networkInterfaces } from 'node:os';

import { isGlobalV6, parseIP } from './address.js';
import type { Endpoint, MappingProtocol } from './descriptor.js';
import { DirectEngine, type SpawnOptions } from './engine.js';
import { DirectEngineError, refuse } from './errors.js';
import { MAX_STUN_URLS, validSTUNURL } from './rules.js';
import { StunError, bindingRequest, decodeBindingResponse } from './stun.js';
import {
  type Mapping, type MappingJudgement, type Reach, type SideProfile, judgeObservedMapping, peerKindsText,
  publicHostAddress, reachOf, sameIP, sideProfile,
} from './verdict.js';

export const STUN_PORT = 3478;
/**
 * When the kit sends its Binding request to one server, in ms after the
 * first send: RFC 5389 section 7.2.1 retransmits after 500 ms and doubles
 * the wait each time; three sends are enough on a network that answers at all.
 */
export const STUN_SENDS_MS = [0, 500, 1500] as const;
/** How long the kit waits for one server's answer, from its first send. */
export const STUN_WAIT_MS = 3500;
/**
 * How long the engine may take to publish its descriptor: its own bounds
 * are 3 s per STUN server (at most 4) and 3 s for the gateway mapping.
 */
export const GATHER_LIMIT_MS = 30_000;
// The session's lifetime: it is retired as soon as its descriptor is read.
const SESSION_TTL_MS = 60_000;

export interface NetcheckOptions {
  /** One to four "stun:host[:port]" URLs; IPv6 servers ("stun:[2001:db8::1]:3478") check IPv6. */
  stunUrls: readonly string[];
  /** How to start the engine (default: the one resolveEngine() finds). */
  spawn?: SpawnOptions;
  /** Judge the reach as if both hosts had port spray switched on. */
  portSpray?: boolean;
}

/** What one STUN server saw of the kit's socket. */
export interface StunAnswer {
  url: string;
  /** The server's address, "ip:port" ("[ip]:port" for IPv6), once resolved. */
  server?: string;
  family?: 4 | 6;
  /** The address and port the server saw; absent when it never answered. */
  observed?: { address: string; port: number };
  /** From the first request to the answer. */
  rttMs?: number;
  /** Why there is no observation. */
  error?: string;
}

/** How far IPv6 was checked: the facts, and what they prove. */
export interface IPv6Check {
  /** Global IPv6 addresses of the machine's interfaces. */
  interfaceAddresses: string[];
  /** The engine's "global-v6" candidates (only a session on an IPv6 socket has them). */
  candidates: string[];
  /**
   * "outbound": an IPv6 STUN server saw a local global address (no NAT on
   * the way out; whether a firewall lets unasked datagrams in is not
   * verified); "translated": it saw another address; "unanswered": no IPv6
   * server answered; "unverified": no IPv6 server was given; "none": no
   * global IPv6 address.
   */
  verified: 'outbound' | 'translated' | 'unanswered' | 'unverified' | 'none';
  text: string;
}

export interface NetcheckReport {
  /** The engine's version. */
  engine: string;
  /** The engine's "host" candidates; empty when it found no usable local address. */
  hostCandidates: Endpoint[];
  /** The engine's "srflx" candidates, observed and predicted alike. */
  srflxCandidates: Endpoint[];
  /**
   * The gateway's mapping: the engine's "port-map" candidate, from the
   * session without STUN servers when the other published none of its own.
   */
  portMapCandidate: Endpoint | null;
  /** The protocol that granted the mapping, or null. */
  gatewayProtocol: MappingProtocol | null;
  /** The local port of the kit's own STUN socket (IPv4, or IPv6 when only IPv6 servers were given). */
  stunLocalPort: number | null;
  /** Every server, in the order asked. */
  stun: StunAnswer[];
  mapping: Mapping;
  /** A sequential NAT's port step, signed. */
  mappingStep: number | null;
  /** The ports the mapping was judged from, in the order the servers were asked. */
  mappingPorts: number[];
  /** The external address the servers agree on. */
  externalAddress: string | null;
  ipv6: IPv6Check;
  /** This side as a peer would judge it. */
  profile: SideProfile;
  /** Which kinds of peer this network meets directly. */
  reach: Reach;
  /** The same with port spray switched on by both hosts. */
  reachWithPortSpray: Reach;
  /** The verdict in one line. */
  verdict: string;
  /** What port spray would add, in one line. */
  portSpray: string;
}

interface Server {
  url: string;
  host: string;
  port: number;
}

/** The host and port of a "stun:" URL, or undefined when it names none. */
export function parseSTUNURL(url: string): Server | undefined {
  if (!validSTUNURL(url)) return undefined;
  const rest = url.slice('stun:'.length);
  let host: string;
  let portText: string | undefined;
  if (rest.startsWith('[')) {
    const close = rest.indexOf(']');
    if (close < 0) return undefined;
    host = rest.slice(1, close);
    const after = rest.slice(close + 1);
    if (after !== '' && !after.startsWith(':')) return undefined;
    portText = after === '' ? undefined : after.slice(1);
  } else {
    const colon = rest.indexOf(':');
    if (colon >= 0 && rest.indexOf(':', colon + 1) >= 0) return undefined;
    host = colon < 0 ? rest : rest.slice(0, colon);
    portText = colon < 0 ? undefined : rest.slice(colon + 1);
  }
  const port = portText === undefined ? STUN_PORT : /^[0-9]{1,5}$/.test(portText) ? Number(portText) : 0;
  if (host === '' || port < 1 || port > 65535) return undefined;
  return { url, host, port };
}

const hostPort = (address: string, port: number): string => (address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`);

function openSocket(family: 4 | 6): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const socket = createSocket({ type: family === 4 ? 'udp4' : 'udp6', ipv6Only: family === 6 });
    socket.once('error', reject);
    socket.bind(0, () => {
      socket.off('error', reject);
      // Send failures are reported per request; nothing else may end the process.
      socket.on('error', () => {});
      resolve(socket);
    });
  });
}

// One Binding transaction: the request, sent again on the RFC's schedule,
// until the server's answer to it arrives or the wait ends. Datagrams from
// anyone else, stale answers and error responses are skipped.
function ask(socket: Socket, address: string, port: number): Promise<Omit<StunAnswer, 'url'>> {
  return new Promise((resolve) => {
    const request = bindingRequest();
    const started = performance.now();
    let lastError: string | undefined;
    const timers: Array<ReturnType<typeof setTimeout>> = [];
    const finish = (answer: Omit<StunAnswer, 'url'>): void => {
      for (const t of timers) clearTimeout(t);
      socket.off('message', onMessage);
      resolve(answer);
    };
    const onMessage = (datagram: Buffer, from: { address: string; port: number }): void => {
      if (from.port !== port || !sameIP(from.address, address)) return;
      try {
        const seen = decodeBindingResponse(datagram, request.transactionId);
        finish({ observed: { address: seen.address, port: seen.port }, rttMs: Math.round(performance.now() - started) });
      } catch (err) {
        if (!(err instanceof StunError)) throw err;
        lastError = `answered, but not usably: ${err.message}`;
      }
    };
    socket.on('message', onMessage);
    for (const at of STUN_SENDS_MS) {
      timers.push(setTimeout(() => socket.send(request.bytes, port, address, (err) => {
        if (err) lastError = `could not send: ${err.message}`;
      }), at));
    }
    timers.push(setTimeout(() => finish({ error: lastError ?? `no answer within ${STUN_WAIT_MS / 1000} s` }), STUN_WAIT_MS));
  });
}

/** Asks each server in turn from one socket per address family; the IPv4 socket's port comes back too. */
async function askServers(urls: readonly string[]): Promise<{ answers: StunAnswer[]; localPorts: Map<4 | 6, number> }> {
  const answers: StunAnswer[] = [];
  const sockets = new Map<4 | 6, Socket>();
  try {
    for (const url of urls) {
      const server = parseSTUNURL(url);
      if (server === undefined) {
        answers.push({ url, error: 'the URL names no host and port' });
        continue;
      }
      let resolved: { address: string; family: number };
      try {
        resolved = await lookup(server.host);
      } catch (err) {
        answers.push({ url, error: `could not resolve ${server.host}: ${(err as Error).message}` });
        continue;
      }
      const family = resolved.family === 6 ? 6 : 4;
      let socket = sockets.get(family);
      if (socket === undefined) {
        try {
          socket = await openSocket(family);
        } catch (err) {
          answers.push({ url, family, error: `no IPv${family} socket: ${(err as Error).message}` });
          continue;
        }
        sockets.set(family, socket);
      }
      const answer = await ask(socket, resolved.address, server.port);
      answers.push({ url, server: hostPort(resolved.address, server.port), family, ...answer });
    }
    const localPorts = new Map<4 | 6, number>();
    for (const [family, socket] of sockets) localPorts.set(family, socket.address().port);
    return { answers, localPorts };
  } finally {
    for (const socket of sockets.values()) socket.close();
  }
}

function localAddresses(): string[] {
  return Object.values(networkInterfaces()).flatMap((list) => (list ?? []).map((i) => i.address.split('%')[0]!));
}

/**
 * A STUN URL that the engine takes but resolves to no server (a bracketed
 * address without a port), so that a session publishes its gateway mapping
 * apart: beside a server-reflexive candidate of the same address and port,
 * as a cone NAT's gateway maps it, the engine publishes only the latter.
 */
const NO_SERVER_URL = 'stun:[::1]';

// One session towards no one: the candidates it publishes, or none when the
// engine found no usable local address.
function sessionCandidates(engine: DirectEngine, stunUrls: readonly string[]): Promise<Endpoint[]> {
  const id = (): string => randomBytes(12).toString('base64url');
  const session = engine.start({
    peerId: `netcheck-${id()}`, localId: `netcheck-${id()}`, localIncarnation: id(), peerIncarnation: id(),
    generation: 1, ttlMs: SESSION_TTL_MS, stunUrls,
  });
  return new Promise<Endpoint[]>((resolve, reject) => {
    const timer = setTimeout(() => reject(new DirectEngineError('protocol',
      `the engine published no descriptor within ${GATHER_LIMIT_MS / 1000} s`)), GATHER_LIMIT_MS);
    session.on('signal', (descriptor) => {
      if (descriptor.state !== 'descriptor') return;
      clearTimeout(timer);
      resolve(descriptor.endpoints ?? []);
      // The session gives its gateway mapping back.
      session.retire();
    });
    // Once settled, the end that the retire brings changes nothing.
    session.on('end', (reason) => {
      clearTimeout(timer);
      if (reason === 'not-started') resolve([]);
      else reject(new DirectEngineError('protocol', `the engine's session ended before its descriptor: ${reason}`));
    });
  });
}

/**
 * What the engine publishes here: the candidates of a session with the
 * given STUN servers, and the gateway mapping of a session without any.
 */
async function engineCandidates(stunUrls: readonly string[], spawn: SpawnOptions): Promise<{ version: string;
  endpoints: Endpoint[]; mapping: Endpoint | undefined }> {
  const engine = await DirectEngine.spawn(spawn);
  try {
    const [endpoints, alone] = await Promise.all([sessionCandidates(engine, stunUrls),
      sessionCandidates(engine, [NO_SERVER_URL])]);
    return { version: engine.version, endpoints, mapping: alone.find((e) => e.type === 'port-map') };
  } finally {
    await engine.close();
  }
}

function ipv6Check(answers: readonly StunAnswer[], interfaces: readonly string[], candidates: readonly string[]):
  IPv6Check {
  const globals = [...new Set([...interfaces, ...candidates])];
  const v6 = answers.filter((a) => a.family === 6);
  const seen = v6.find((a) => a.observed !== undefined);
  const where = globals.length > 0 ? `global IPv6 ${globals.join(', ')}` : 'no global IPv6 address';
  const engineNote = candidates.length === 0 && interfaces.length > 0
    ? ' (the engine\'s session runs on IPv4 here and publishes no global-v6 candidate)' : '';
  const base = { interfaceAddresses: [...interfaces], candidates: [...candidates] };
  if (seen !== undefined) {
    const observed = hostPort(seen.observed!.address, seen.observed!.port);
    if (globals.some((g) => sameIP(g, seen.observed!.address))) {
      return { ...base, verified: 'outbound', text: `${where}${engineNote}; ${seen.url} saw ${observed}, a local ` +
        'address: outbound IPv6 works without NAT; whether a firewall lets unasked datagrams in is not verified' };
    }
    return { ...base, verified: 'translated', text: `${where}${engineNote}; ${seen.url} saw ${observed}, not a local ` +
      'address: IPv6 is translated on the way out' };
  }
  if (globals.length === 0) {
    return { ...base, verified: 'none', text: v6.length > 0 ? 'no global IPv6 address, and no IPv6 STUN server answered'
      : 'no global IPv6 address' };
  }
  if (v6.length > 0) return { ...base, verified: 'unanswered', text: `${where}${engineNote}; no IPv6 STUN server answered: not verified` };
  return { ...base, verified: 'unverified', text: `${where}${engineNote}; not verified from outside (no IPv6 STUN server given)` };
}

function reachText(reach: Reach): string {
  if (reach.unreachable.length === 0 && reach.undecided.length === 0) return 'reaches every kind of peer directly';
  const parts = [reach.reaches.length > 0 ? `reaches directly: ${peerKindsText(reach.reaches)}` : 'reaches no peer directly'];
  if (reach.unreachable.length > 0) parts.push(`not: ${peerKindsText(reach.unreachable)}`);
  if (reach.undecided.length > 0) parts.push(`undecided (unknown mapping): ${peerKindsText(reach.undecided)}`);
  return parts.join('; ');
}

/**
 * Runs the netcheck: the kit's own STUN exchange, then one engine session
 * towards no one. Throws a DirectEngineError: "invalid-argument" for the
 * URLs, "engine-refused" or "engine-not-found" when the engine does not
 * start, "protocol" when it publishes no descriptor in time.
 */
export async function netcheck(options: NetcheckOptions): Promise<NetcheckReport> {
  const urls = options.stunUrls;
  if (urls.length < 1 || urls.length > MAX_STUN_URLS) refuse('invalid-argument', `1 to ${MAX_STUN_URLS} STUN server URLs`);
  for (const url of urls) {
    if (parseSTUNURL(url) === undefined) refuse('invalid-argument', `${JSON.stringify(url)} is not "stun:host[:port]"`);
  }
  // First the kit's own exchange, then the engine: each new flow of a
  // sequential NAT takes the next port, so the two must not interleave.
  const { answers, localPorts } = await askServers(urls);
  const { version, endpoints, mapping: separateMapping } = await engineCandidates(urls, options.spawn ?? {});

  const hosts = endpoints.filter((e) => e.type === 'host');
  const local = [...localAddresses(), ...hosts.map((e) => e.address)];
  // The mapping of IPv4 when an IPv4 server was given, else of IPv6.
  const family = answers.some((a) => a.family === 4) || !answers.some((a) => a.family === 6) ? 4 : 6;
  const observed = answers.filter((a) => a.family === family && a.observed !== undefined).map((a) => a.observed!);
  const judged: MappingJudgement = judgeObservedMapping(observed, local);
  const portMap = endpoints.find((e) => e.type === 'port-map') ?? separateMapping ?? null;
  const globalV6 = endpoints.filter((e) => e.type === 'global-v6');
  // A NAT the kit's servers saw makes a public-looking host address a LAN's.
  const behindNAT = ['endpoint-independent', 'sequential', 'random'].includes(judged.mapping);
  const publicHost = behindNAT ? undefined : publicHostAddress(endpoints);
  const families = new Set(endpoints.map((e) => parseIP(e.address)?.family));
  const profile = sideProfile({
    mapping: judged, mappingProtocol: portMap?.mappingProtocol, publicAddress: publicHost ?? globalV6[0]?.address,
    family: families.size === 1 ? [...families][0] : undefined,
  });
  const reach = reachOf(profile, { portSpray: options.portSpray === true });
  const sprayed = reachOf(profile, { portSpray: true });
  const added = sprayed.reaches.filter((k) => !reach.reaches.includes(k));
  const interfaces = localAddresses().filter((a) => {
    const ip = parseIP(a);
    return ip !== null && isGlobalV6(ip);
  });
  return {
    engine: version,
    hostCandidates: hosts,
    srflxCandidates: endpoints.filter((e) => e.type === 'srflx'),
    portMapCandidate: portMap,
    gatewayProtocol: portMap?.mappingProtocol ?? null,
    stunLocalPort: localPorts.get(family) ?? null,
    stun: answers,
    mapping: judged.mapping,
    mappingStep: judged.step ?? null,
    mappingPorts: observed.map((o) => o.port),
    externalAddress: judged.address ?? null,
    ipv6: ipv6Check(answers, [...new Set(interfaces)], globalV6.map((e) => e.address)),
    profile,
    reach,
    reachWithPortSpray: sprayed,
    verdict: `${profile.text}: ${reachText(reach)}`,
    portSpray: options.portSpray === true ? 'judged with port spray switched on by both hosts'
      : added.length > 0 ? `with the port-spray extension switched on by both hosts, also: ${peerKindsText(added)}`
        : 'the port-spray extension adds nothing here',
  };
}

const endpointText = (e: Endpoint): string => hostPort(e.address, e.port);

function mappingLine(r: NetcheckReport): string {
  const ports = r.mappingPorts;
  const from = r.stunLocalPort === null ? '' : ` from local port ${r.stunLocalPort}`;
  switch (r.mapping) {
    case 'endpoint-independent':
      return `endpoint-independent: the same port ${ports[0]} for every destination${from}`;
    case 'sequential':
      return `sequential: a new port per destination, step ${r.mappingStep} (ports ${ports.join(', ')}${from})`;
    case 'random':
      return `random: a new port per destination that follows no step (ports ${ports.join(', ')}${from})`;
    case 'no-nat':
      return `no NAT: the servers saw ${r.externalAddress}, a local address`;
    default: {
      return ports.length < 2 ? `unknown: ${ports.length} server(s) answered, two are needed`
        : 'unknown: the servers saw different addresses';
    }
  }
}

/** The report as lines of text for a terminal. */
export function formatNetcheck(r: NetcheckReport): string {
  const rows: Array<[string, string]> = [];
  const list = (es: Endpoint[]): string => (es.length === 0 ? 'none' : es.map(endpointText).join(', '));
  rows.push(['engine', r.engine]);
  rows.push(['host candidates', r.hostCandidates.length === 0 ? 'none (the engine found no usable local address)'
    : list(r.hostCandidates)]);
  r.stun.forEach((a, i) => {
    const saw = a.observed !== undefined
      ? `saw ${hostPort(a.observed.address, a.observed.port)} (${a.rttMs} ms)` : `never answered: ${a.error}`;
    rows.push([i === 0 ? 'STUN' : '', `${a.url}${a.server !== undefined && a.server !== a.url.slice(5) ? ` (${a.server})` : ''} ${saw}`]);
  });
  rows.push(['mapping', mappingLine(r)]);
  rows.push(['srflx candidates', `${list(r.srflxCandidates)}${r.srflxCandidates.length > 1 ? ' (observed and predicted)' : ''}`]);
  rows.push(['gateway', r.portMapCandidate === null ? 'none: no gateway granted a port mapping'
    : `${r.gatewayProtocol} granted ${endpointText(r.portMapCandidate)}`]);
  rows.push(['IPv6', r.ipv6.text]);
  rows.push(['verdict', r.verdict]);
  rows.push(['port spray', r.portSpray]);
  const width = Math.max(...rows.map(([k]) => k.length));
  return `${rows.map(([k, v]) => `${k.padEnd(width)}  ${v}`).join('\n')}\n`;
}
