// One side of the long-call example: a Node.js host with the kit and its two
// engines (DirectCall), driving a real Chromium as a call app's main process
// drives its renderer. The page (call-page.ts) gets each relay and every
// signal of the peer's page; the host relays descriptors and the pages'
// signals over the signalling channel, reports each move of the connection to
// the kit, and at the end gathers the page's figures.
//
//   node dist/example/call-peer.js --name a --peer b --signalling HOST:PORT
//        --engine PATH --stun URL [--stun URL] --ttl MS --margin MS --renewals N
//
// Writes one JSON object a line: progress ({"t": ms, "step": ...}), then
// {"result": {...}} or {"error": "..."}; exits 0 on success.
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import puppeteer, { type Browser, type Page } from 'puppeteer-core';

import { type Descriptor, DirectCall, type ExtensionName, type LoopbackRelay } from '../src/index.js';
import { SignallingClient } from './signalling.js';

const dist = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const CHROMIUM = '/usr/bin/chromium';
// What the browser needs as a renderer of a call app in the lab, and nothing
// that talks to the world: no name lookups (they would also take ports of a
// sequential NAT between the engine's STUN step and its probes).
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  '--allow-loopback-in-peer-connection', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];
const SETTLE_MS = 3000; // the call runs on after the last renewal before it ends

type Body =
  | { kind: 'hello'; incarnation: string }
  | { kind: 'direct'; signal: Descriptor }
  | { kind: 'page'; message: unknown }
  | { kind: 'step'; name: string };

const { values: args } = parseArgs({
  options: {
    name: { type: 'string' }, peer: { type: 'string' }, signalling: { type: 'string' }, engine: { type: 'string' },
    stun: { type: 'string', multiple: true }, ttl: { type: 'string', default: '25000' },
    extensions: { type: 'string', default: '' },
    margin: { type: 'string', default: '12000' }, renewals: { type: 'string', default: '3' },
  },
});

const started = performance.now();
const elapsed = (): number => Math.round(performance.now() - started);
const report = (o: Record<string, unknown>): void => {
  process.stdout.write(`${JSON.stringify({ t: elapsed(), ...o })}\n`);
};
// Milestones of the first generation's call set-up, host's and page's, in
// Unix milliseconds; the first of each name counts.
const milestones = new Map<string, number>();
const mark = (name: string, at = performance.timeOrigin + performance.now()): void => {
  if (!milestones.has(name)) milestones.set(name, at);
};

/** Serves the built kit and example to the page, on loopback only. */
function serveDist(): Promise<{ url: string; close: () => void }> {
  const server = createServer((req, res) => {
    const path = normalize(new URL(req.url ?? '/', 'http://x').pathname);
    if (path === '/call.html') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>call</title><script type="module" src="/example/call-page.js"></script>');
      return;
    }
    if (!path.endsWith('.js') || (!path.startsWith('/src/') && !path.startsWith('/example/'))) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(join(dist, path));
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ready) => server.listen(0, '127.0.0.1', () => {
    const { port } = server.address() as { port: number };
    ready({ url: `http://127.0.0.1:${port}/call.html`, close: () => server.close() });
  }));
}

function residentKiB(pid: number | undefined): number {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

async function main(): Promise<Record<string, unknown>> {
  const { name, peer, signalling, engine: executable } = args;
  const stunUrls = args.stun ?? [];
  if (!name || !peer || !signalling || !executable || stunUrls.length === 0) {
    throw new Error('usage: call-peer.js --name N --peer P --signalling HOST:PORT --engine PATH --stun URL');
  }
  const wanted = Number(args.renewals);
  // Both sides name the same extensions: the search needs both.
  const extensions = (args.extensions ?? '').split(',').filter((e) => e !== '') as ExtensionName[];
  const polite = name > peer;
  const colon = signalling.lastIndexOf(':');
  const channel = await SignallingClient.connect(signalling.slice(0, colon), Number(signalling.slice(colon + 1)), name);
  let call: DirectCall | undefined;
  let page: Page | undefined;
  const early: Descriptor[] = [];
  let peerIncarnation: (value: string) => void;
  const incarnationOfPeer = new Promise<string>((resolveIt) => (peerIncarnation = resolveIt));
  // Steps both sides must reach before either goes on.
  const peerReached = new Set<string>();
  const peerWaiters = new Map<string, () => void>();
  const bothAt = (step: string): Promise<void> => {
    channel.send(peer, { kind: 'step', name: step });
    return new Promise((resolveIt) => {
      if (peerReached.has(step)) resolveIt();
      else peerWaiters.set(step, resolveIt);
    });
  };
  const fail = (why: string): never => {
    throw new Error(why);
  };
  const failures: string[] = [];
  const deliver = (signal: Descriptor): void => {
    try {
      call!.remoteSignal(signal);
    } catch (err) {
      report({ step: 'remote signal dropped', generation: signal.generation, error: (err as Error).message });
    }
  };
  const pageQueue: unknown[] = [];
  const toPage = (message: unknown): void => {
    if (page === undefined) pageQueue.push(message);
    else void page.evaluate((m) => window.fromHost(m as never), message as never);
  };
  channel.on('message', (from: string, body: Body) => {
    if (from !== peer) return;
    if (body.kind === 'direct' && body.signal.generation === 1) mark(`peer-${body.signal.state}`);
    if (body.kind === 'hello') peerIncarnation(body.incarnation);
    else if (body.kind === 'direct' && call === undefined) early.push(body.signal);
    else if (body.kind === 'direct') deliver(body.signal);
    else if (body.kind === 'page') {
      const sdp = body.message as { kind: string; description?: { type: string } };
      if (sdp.kind === 'sdp') mark(`host-got-${sdp.description!.type}`);
      toPage(body.message);
    }
    else if (body.kind === 'step') {
      peerReached.add(body.name);
      peerWaiters.get(body.name)?.();
    }
  });
  const incarnation = `inc-${randomBytes(8).toString('hex')}`;
  channel.send(peer, { kind: 'hello', incarnation });

  // The call's engines start with the app, ahead of any call: each looks
  // for the home gateway as soon as it has said hello, and has that behind
  // it once the call is placed.
  const spawn = { executable, platform: 'desktop' } as const;
  const engines = DirectCall.spawnEngines(spawn);
  engines.catch(() => undefined); // awaited when the call is placed

  const site = await serveDist();
  const profile = mkdtempSync(join(tmpdir(), 'long-call-chromium-'));
  let browser: Browser | undefined;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM, headless: true, pipe: true, userDataDir: profile, args: CHROMIUM_ARGS,
    });
    report({ step: 'chromium', version: await browser.version() });
    let pageReadyResolve: () => void = () => {};
    let pageReadyReject: (err: Error) => void = () => {};
    const pageReady = new Promise<void>((r, f) => {
      pageReadyResolve = r;
      pageReadyReject = f;
    });
    pageReady.catch(() => undefined); // awaited once the peer has said hello
    let openedResolve: () => void = () => {};
    const opened = new Promise<void>((r) => (openedResolve = r));
    const moves: Array<{ generation: number; renewalMs: number; moveMs: number; framesDecoded: number }> = [];
    const renewingAt = new Map<number, number>();
    let peerDone = false;
    let peerDoneWait: () => void = () => {};
    const onPage = (m: Record<string, unknown>): void => {
      switch (m['kind']) {
        case 'sdp': case 'ice':
          if (m['kind'] === 'sdp') mark(`host-sent-${(m['description'] as { type: string }).type}`);
          channel.send(peer, { kind: 'page', message: m });
          return;
        case 'ready':
          pageReadyResolve();
          return;
        case 'mark':
          mark(String(m['name']), Number(m['at']));
          return;
        case 'open':
          report({ step: 'data channel open' });
          openedResolve();
          return;
        case 'moved': {
          const generation = Number(m['generation']);
          call!.moved(generation);
          const since = renewingAt.get(generation);
          void page!.evaluate(() => window.figures()).then((f) => {
            moves.push({ generation, renewalMs: since === undefined ? 0 : Math.round(performance.now() - since),
              moveMs: Number(m['ms']), framesDecoded: f['framesDecoded']! });
            report({ step: 'moved', generation, moveMs: m['ms'], framesDecoded: f['framesDecoded'] });
          });
          return;
        }
        case 'peer-done':
          peerDone = true;
          peerDoneWait();
          return;
        case 'error':
          pageReadyReject(new Error(`page: ${String(m['error'])}`));
          failures.push(`page: ${String(m['error'])}`);
          report({ step: 'page error', error: m['error'] });
          return;
        default:
          return;
      }
    };
    const newPage = await browser.newPage();
    await newPage.exposeFunction('toHost', (m: Record<string, unknown>) => onPage(m));
    await newPage.goto(site.url);
    await newPage.waitForFunction(() => typeof window.fromHost === 'function');
    page = newPage;
    toPage({ kind: 'prepare', polite });
    for (const m of pageQueue.splice(0)) toPage(m);

    const peerInc = await incarnationOfPeer;
    // Both sides place the call at the same moment, once both pages stand
    // with their camera and microphone open, as two apps do when one side's
    // call is accepted.
    await pageReady;
    await bothAt('calling');
    let first = true;
    mark('placed');
    call = await DirectCall.open({
      spawn, engines: await engines,
      start: { peerId: peer, localId: name, localIncarnation: incarnation, peerIncarnation: peerInc,
        ttlMs: Number(args.ttl), stunUrls, extensions },
      renewMarginMs: Number(args.margin),
    });
    mark('start');
    call.engines.map((e) => e.session(peer)).find((s) => s?.generation === 1)?.once('relay', () => mark('route'));
    call.on('signal', (signal) => {
      if (signal.generation === 1) mark(signal.state);
      channel.send(peer, { kind: 'direct', signal });
    });
    call.on('renewing', (generation, cause) => {
      renewingAt.set(generation, performance.now());
      report({ step: 'renewing', generation, cause });
    });
    call.on('renewal-failed', (generation, reason) => report({ step: 'renewal failed', generation, reason }));
    call.on('engine-restarted', (exit) => report({ step: 'engine restarted', exit }));
    call.on('relay-ended', (relay: LoopbackRelay) => {
      if (relay.generation === call!.generation) {
        failures.push(`generation ${relay.generation}'s relay ended before the connection moved on`);
      }
      report({ step: 'relay ended', generation: relay.generation });
    });
    let finishing = false;
    call.on('end', (reason) => {
      if (!finishing) failures.push(`the call ended: ${reason}`);
    });
    call.on('relay', (relay) => {
      if (first) {
        mark('route'); // when this side's own relay completed the pair, before the listener below heard it
        mark('relay');
      }
      report({ step: 'relay', generation: relay.generation, turn: `${relay.credentials.address}:${relay.credentials.port}`,
        local: relay.advertisedLocalEndpoint, remote: relay.selectedRemoteEndpoint });
      toPage(first ? { kind: 'relay', relay } : { kind: 'move', relay, restart: !polite });
      first = false;
    });
    for (const signal of early.splice(0)) deliver(signal);

    await opened;
    // The call runs until this side has moved the wanted number of times.
    while (moves.length < wanted) {
      if (failures.length > 0) fail(failures.join('; '));
      await new Promise((r) => setTimeout(r, 200));
    }
    const spare = call.engines.filter((e) => e.session(peer) === undefined);
    const spareKiB = spare.map((e) => residentKiB(e.pid));
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    finishing = true;
    await bothAt('finishing');
    const doneHere = new Promise<void>((r) => {
      peerDoneWait = r;
      if (peerDone) r();
    });
    toPage({ kind: 'finish' });
    await doneHere;
    const figures = await page.evaluate(() => window.figures());
    // The peer has all of ours too before either side closes its route.
    await bothAt('closing');
    if (failures.length > 0) fail(failures.join('; '));
    await call.close();
    const start = milestones.get('start')!;
    const setup = Object.fromEntries([...milestones].map(([k, at]) => [k, Math.round(at - start)]));
    setup['origin'] = Math.round(start);
    return {
      name, ...figures, moves, spareEngineKiB: spareKiB[0] ?? 0, engineProcesses: 2, setup,
    };
  } finally {
    if (call === undefined) await engines.then((es) => Promise.all(es.map((e) => e.close())), () => undefined);
    await browser?.close().catch(() => undefined);
    site.close();
    rmSync(profile, { recursive: true, force: true });
    channel.close();
  }
}

main().then((result) => {
  report({ result });
  process.exit(0);
}, (err: unknown) => {
  report({ error: err instanceof Error ? err.message : String(err) });
  process.exit(1);
});
