// Whether two peers can meet directly, judged before a single probe is sent.
// The engine probes for about twenty seconds before it gives up on a pair
// that could never connect; the two descriptors already tell most such pairs
// apart, so an app can start its fallback at once and switch back should a
// relay still come. The same judgement tells a netcheck which kinds of peer
// its network reaches.
//
// What the design reaches, measured in the NAT lab (docs/nat-matrix.md):
// cone-like NATs meet each other; a sequential NAT meets a cone-like one
// through the ports the engine predicts; a public address or a gateway
// mapping on either side reaches every peer (the peer's probes arrive
// unasked, and the answer finds its way back). A random-port NAT meets only
// such a side, and two sequential NATs never meet.
import { isGlobalV6, isPublicIPv4, parseIP } from './address.js';
import type { Endpoint, MappingProtocol } from './descriptor.js';

/** How a NAT maps one local port towards different destinations. */
export type Mapping =
  /** The same external port for every destination (cone-like). */
  | 'endpoint-independent'
  /** A new port per destination, a constant step after the last. */
  | 'sequential'
  /** A new port per destination that no one can predict. */
  | 'random'
  /** No NAT: the address the servers saw is a local one. */
  | 'no-nat'
  /** Too few answers, or answers that disagree on the address. */
  | 'unknown';

/** Largest port step of a sequential NAT; the engine predicts along no larger one. */
export const MAX_SEQUENTIAL_STEP = 4;

export interface MappingJudgement {
  mapping: Mapping;
  /** A sequential NAT's step: signed when the order of the observations is known. */
  step?: number;
  /** The external address all observations agree on. */
  address?: string;
}

/** An address and port that a STUN server saw. */
export interface Observation {
  address: string;
  port: number;
}

/** Whether two address texts name the same IP address. */
export function sameIP(a: string, b: string): boolean {
  const x = parseIP(a);
  const y = parseIP(b);
  return x !== null && y !== null && x.family === y.family && x.bytes.every((v, i) => v === y.bytes[i]);
}

// The step of ports that follow each other at a constant step, as the
// engine's prediction requires: at most 4 apart, and exactly 1 when there
// are only two ports.
function sequentialStep(ports: readonly number[]): number | undefined {
  if (ports.length < 2) return undefined;
  const step = ports[1]! - ports[0]!;
  if (step === 0 || Math.abs(step) > MAX_SEQUENTIAL_STEP) return undefined;
  if (ports.length === 2 && Math.abs(step) !== 1) return undefined;
  for (let i = 2; i < ports.length; i++) {
    if (ports[i]! - ports[i - 1]! !== step) return undefined;
  }
  return step;
}

/**
 * The mapping behind one local socket, from what the STUN servers saw of
 * it, in the order they were asked (the answering servers only). Fewer than
 * two answers, or answers that disagree on the address, tell nothing; an
 * address that is one of the local addresses means no NAT.
 */
export function judgeObservedMapping(observed: readonly Observation[], localAddresses: readonly string[]):
  MappingJudgement {
  if (observed.length < 2) return { mapping: 'unknown' };
  const address = observed[0]!.address;
  if (!observed.every((o) => sameIP(o.address, address))) return { mapping: 'unknown' };
  if (localAddresses.some((local) => sameIP(local, address))) return { mapping: 'no-nat', address };
  const ports = observed.map((o) => o.port);
  if (ports.every((p) => p === ports[0])) return { mapping: 'endpoint-independent', address };
  const step = sequentialStep(ports);
  return step === undefined ? { mapping: 'random', address } : { mapping: 'sequential', step, address };
}

/**
 * The mapping of the NAT in front of a peer, from the server-reflexive
 * candidates of its descriptor. A descriptor neither orders them nor tells
 * observed from predicted ports: one port is a cone-like NAT (or a single
 * answering server, which the judgement takes for the same); a run of ports
 * at a constant step is a sequential NAT whose next ports the engine
 * predicted; other ports are random.
 */
export function judgeDescriptorMapping(endpoints: readonly Endpoint[]): MappingJudgement {
  const srflx = endpoints.filter((e) => e.type === 'srflx');
  if (srflx.length === 0) return { mapping: 'unknown' };
  const address = srflx[0]!.address;
  if (!srflx.every((e) => sameIP(e.address, address))) return { mapping: 'unknown' };
  const ports = [...new Set(srflx.map((e) => e.port))].sort((x, y) => x - y);
  if (ports.length === 1) return { mapping: 'endpoint-independent', address };
  const step = sequentialStep(ports);
  return step === undefined ? { mapping: 'random', address } : { mapping: 'sequential', step, address };
}

/**
 * How one side is reached, best first: a public address (a public IPv4 host
 * address, a global IPv6 address, or no NAT), a gateway mapping, or its
 * NAT's mapping.
 */
export type SideKind = 'public' | 'mapped' | 'endpoint-independent' | 'sequential' | 'random' | 'unknown';

export interface SideProfile {
  kind: SideKind;
  /** The NAT's mapping as STUN saw it (also under a gateway mapping). */
  mapping: Mapping;
  step?: number;
  /** The protocol of the gateway's port mapping. */
  mappingProtocol?: MappingProtocol;
  /** A public IPv4 host address or a global IPv6 address of the side. */
  publicAddress?: string;
  /** The address family of the side's session socket, when its candidates tell. */
  family?: 4 | 6;
  /** The side's external IPv4 addresses: what STUN servers saw and the gateway mapped. */
  externalAddresses: string[];
  /** The kind in words. */
  text: string;
}

export interface ProfileFacts {
  mapping: MappingJudgement;
  mappingProtocol?: MappingProtocol | undefined;
  publicAddress?: string | undefined;
  family?: 4 | 6 | undefined;
  externalAddresses?: readonly string[];
}

function mappingText(p: { mapping: Mapping; step?: number }): string {
  switch (p.mapping) {
    case 'endpoint-independent':
      return 'cone-like NAT (one port for every destination)';
    case 'sequential':
      return `sequential NAT (a new port per destination, step ${p.step})`;
    case 'random':
      return 'random-port NAT (a new unpredictable port per destination)';
    case 'no-nat':
      return 'no NAT';
    default:
      return 'NAT of unknown mapping';
  }
}

/** A side's profile from the facts known about it. */
export function sideProfile(facts: ProfileFacts): SideProfile {
  const { mapping, step } = facts.mapping;
  let kind: SideKind;
  if (facts.publicAddress !== undefined || mapping === 'no-nat') kind = 'public';
  else if (facts.mappingProtocol !== undefined) kind = 'mapped';
  else kind = mapping;
  let text: string;
  if (kind === 'public') {
    text = facts.publicAddress !== undefined ? `public address ${facts.publicAddress}` : 'no NAT';
  } else if (kind === 'mapped') {
    text = `gateway mapping (${facts.mappingProtocol}) on a ${mappingText({ mapping, ...(step ? { step } : {}) })}`;
  } else {
    text = mappingText({ mapping, ...(step ? { step } : {}) });
  }
  const profile: SideProfile = { kind, mapping, externalAddresses: [...(facts.externalAddresses ?? [])], text };
  if (step !== undefined) profile.step = step;
  if (facts.mappingProtocol !== undefined) profile.mappingProtocol = facts.mappingProtocol;
  if (facts.publicAddress !== undefined) profile.publicAddress = facts.publicAddress;
  if (facts.family !== undefined) profile.family = facts.family;
  return profile;
}

/**
 * A public IPv4 host address of a side that no STUN server saw behind
 * another address: an address of a public range on a LAN behind a NAT is
 * no public address.
 */
export function publicHostAddress(endpoints: readonly Endpoint[]): string | undefined {
  const seen = endpoints.filter((e) => e.type === 'srflx');
  return endpoints.find((e) => {
    const ip = parseIP(e.address);
    return e.type === 'host' && ip !== null && isPublicIPv4(ip) && seen.every((s) => sameIP(s.address, e.address));
  })?.address;
}

/** A side as its descriptor's candidates show it. */
export function profileFromEndpoints(endpoints: readonly Endpoint[]): SideProfile {
  const families = new Set(endpoints.map((e) => parseIP(e.address)?.family));
  const family = families.size === 1 ? [...families][0] : undefined;
  const publicHost = publicHostAddress(endpoints);
  const globalV6 = endpoints.find((e) => {
    const ip = parseIP(e.address);
    return e.type === 'global-v6' && ip !== null && isGlobalV6(ip);
  });
  const mapped = endpoints.find((e) => e.type === 'port-map');
  const external = [...new Set(endpoints.filter((e) => e.type === 'srflx' || e.type === 'port-map').map((e) => e.address))];
  let mapping = judgeDescriptorMapping(endpoints);
  // A public host's server-reflexive address is its host address: the
  // engine publishes it once, as the host candidate.
  if (mapping.mapping === 'unknown' && publicHost !== undefined) mapping = { mapping: 'no-nat', address: publicHost };
  return sideProfile({
    mapping, mappingProtocol: mapped?.mappingProtocol, publicAddress: publicHost ?? globalV6?.address,
    family: family ?? undefined, externalAddresses: external,
  });
}

/** A side as its descriptor shows it. */
export function profileFromDescriptor(descriptor: { endpoints?: readonly Endpoint[] }): SideProfile {
  return profileFromEndpoints(descriptor.endpoints ?? []);
}

/**
 * "direct": the design promises a route; "none": it promises none, and the
 * engine will give up after its probe train; "undecided": the descriptors do
 * not tell.
 */
export type Route = 'direct' | 'none' | 'undecided';

export interface RouteVerdict {
  route: Route;
  reason: string;
  local: SideProfile;
  remote: SideProfile;
}

export interface JudgeOptions {
  /**
   * Both hosts spray probes over many ports of a random-port NAT (the
   * port-spray extension): such a side then meets a cone-like peer.
   */
  portSpray?: boolean;
}

/**
 * Whether two sides can meet directly with the design's means, from their
 * profiles alone. The rules, in order: a session socket of each address
 * family meets nothing; a public address or a gateway mapping on either
 * side meets everything; cone-like meets cone-like; sequential meets
 * cone-like through its predicted ports; two sides behind one public
 * address may meet on their host candidates; an unknown mapping decides
 * nothing; with port spray a random-port NAT meets a cone-like one;
 * everything else has no route.
 */
export function judgeRoute(local: SideProfile, remote: SideProfile, options: JudgeOptions = {}): RouteVerdict {
  const verdict = (route: Route, reason: string): RouteVerdict => ({ route, reason, local, remote });
  if (local.family !== undefined && remote.family !== undefined && local.family !== remote.family) {
    return verdict('none', `no address family in common: one side's session runs on IPv${local.family}, ` +
      `the other's on IPv${remote.family}`);
  }
  for (const [side, p] of [['this side', local], ['the peer', remote]] as const) {
    if (p.kind === 'public') return verdict('direct', `${side} has a ${p.text}: the other side's probes reach it unasked`);
    if (p.kind === 'mapped') {
      return verdict('direct', `${side} has a gateway mapping (${p.mappingProtocol}): the other side's probes reach it unasked`);
    }
  }
  const kinds = new Set([local.kind, remote.kind]);
  const only = (...allowed: SideKind[]): boolean => [...kinds].every((k) => allowed.includes(k));
  if (only('endpoint-independent')) return verdict('direct', 'cone-like NATs on both sides: the server-reflexive addresses meet');
  if (kinds.has('sequential') && kinds.has('endpoint-independent')) {
    return verdict('direct', 'the sequential side\'s next ports are predicted and probed by the cone-like side');
  }
  if (local.externalAddresses.some((a) => remote.externalAddresses.some((b) => sameIP(a, b)))) {
    return verdict('undecided', 'both sides are behind the same public address: their host candidates may meet');
  }
  if (kinds.has('unknown')) return verdict('undecided', 'the NAT mapping of a side is unknown (too few STUN answers)');
  if (options.portSpray === true && kinds.has('random') && kinds.has('endpoint-independent')) {
    return verdict('direct', 'port spray: the random-port side\'s many ports meet the cone-like side');
  }
  if (only('sequential')) {
    return verdict('none', 'sequential NATs on both sides: each side\'s predicted ports are taken by its own flows ' +
      'towards the other side\'s predictions, never by the flow the other side probes from');
  }
  const other = kinds.has('endpoint-independent') ? 'the cone-like side\'s NAT drops what comes from a port it never sent to'
    : 'the other side has no port that can be aimed at either';
  return verdict('none', 'a random-port NAT without a gateway mapping opens an unpredictable port for each ' +
    `destination, and ${other}; neither side has a public address or a gateway mapping`);
}

function standIn(kind: SideKind, text: string, facts: ProfileFacts): { kind: SideKind; text: string; profile: SideProfile } {
  return { kind, text, profile: sideProfile(facts) };
}

/** The kinds of peer a netcheck judges its network against, with a stand-in profile each. */
export const PEER_KINDS = [
  standIn('public', 'public hosts', { mapping: { mapping: 'no-nat' } }),
  standIn('mapped', 'NATs with a gateway mapping', { mapping: { mapping: 'random' }, mappingProtocol: 'pcp' }),
  standIn('endpoint-independent', 'cone-like NATs', { mapping: { mapping: 'endpoint-independent' } }),
  standIn('sequential', 'sequential NATs', { mapping: { mapping: 'sequential', step: 1 } }),
  standIn('random', 'random-port NATs', { mapping: { mapping: 'random' } }),
] as const;

export interface Reach {
  /** Kinds of peer this side meets directly. */
  reaches: SideKind[];
  /** Kinds it cannot meet. */
  unreachable: SideKind[];
  /** Kinds the judgement cannot decide (an unknown mapping). */
  undecided: SideKind[];
}

/** Which kinds of peer a side meets directly with the design's means. */
export function reachOf(self: SideProfile, options: JudgeOptions = {}): Reach {
  const reach: Reach = { reaches: [], unreachable: [], undecided: [] };
  for (const peer of PEER_KINDS) {
    const route = judgeRoute(self, { ...peer.profile, ...(self.family ? { family: self.family } : {}) }, options).route;
    (route === 'direct' ? reach.reaches : route === 'none' ? reach.unreachable : reach.undecided).push(peer.kind);
  }
  return reach;
}

/** Peer kinds in words: "public hosts, cone-like NATs". */
export function peerKindsText(kinds: readonly SideKind[]): string {
  return kinds.map((k) => PEER_KINDS.find((p) => p.kind === k)!.text).join(', ');
}
