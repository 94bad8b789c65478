// The netcheck against STUN servers on the loopback interface that report
// chosen addresses, and the kit's stand-in engine: the mapping it judges,
// how its exchange copes with lost requests, stray and stale datagrams and
// a server that never answers, and what it reads from the engine. (In the
// NAT lab behind every router: scripts/netcheck_lab.py.)
import assert from 'node:assert/strict';
import { type Socket, createSocket } from 'node:dgram';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import type { Endpoint } from '../src/descriptor.js';
import { formatNetcheck, netcheck, parseSTUNURL } from '../src/netcheck.js';
import { MAGIC_COOKIE } from '../src/stun.js';

describe('parseSTUNURL', () => {
  const cases: Array<[string, { host: string; port: number } | undefined]> = [
    ['stun:203.0.113.10:3478', { host: '203.0.113.10', port: 3478 }],
    ['stun:stun.example.org', { host: 'stun.example.org', port: 3478 }],
    ['stun:[2001:db8::1]:19302', { host: '2001:db8::1', port: 19302 }],
    ['stun:[2001:db8::1]', { host: '2001:db8::1', port: 3478 }],
    ['stun:host:', undefined],
    ['stun:host:0', undefined],
    ['stun:host:65536', undefined],
    ['stun:host:34x', undefined],
    ['stun:2001:db8::1', undefined],
    ['stun:[2001:db8::1]x', undefined],
    ['turn:host:3478', undefined],
  ];
  for (const [url, want] of cases) {
    it(`${url}: ${want === undefined ? 'names no server' : `${want.host} port ${want.port}`}`, () => {
      const got = parseSTUNURL(url);
      assert.deepEqual(got === undefined ? undefined : { host: got.host, port: got.port }, want);
    });
  }
});

const FAKE = fileURLToPath(new URL('./fake-engine.js', import.meta.url));
const sockets: Socket[] = [];
after(() => {
  for (const s of sockets) s.close();
});

type Reply = (request: Buffer, from: { address: string; port: number }, reply: (datagram: Uint8Array) => void) => void;

/** A STUN server on 127.0.0.1 whose answers `reply` decides. */
async function server(onRequest: Reply): Promise<string> {
  const socket = createSocket('udp4');
  sockets.push(socket);
  await new Promise<void>((resolve) => socket.bind(0, '127.0.0.1', resolve));
  socket.on('message', (request, from) => onRequest(request, from, (d) => socket.send(d, from.port, from.address)));
  return `stun:127.0.0.1:${socket.address().port}`;
}

/** A Binding success response to a request, reporting address:port. */
function answer(request: Buffer, address: string, port: number, type = 0x0101): Uint8Array {
  const out = new Uint8Array(32);
  const view = new DataView(out.buffer);
  view.setUint16(0, type);
  view.setUint16(2, 12);
  view.setUint32(4, MAGIC_COOKIE);
  out.set(request.subarray(8, 20), 8);
  view.setUint32(20, 0x00200008); // XOR-MAPPED-ADDRESS, 8 bytes
  view.setUint16(24, 0x0001); // IPv4
  view.setUint16(26, port ^ (MAGIC_COOKIE >>> 16));
  view.setUint32(28, (address.split('.').reduce((a, b) => a * 256 + Number(b), 0) ^ MAGIC_COOKIE) >>> 0);
  return out;
}

const seeing = (address: string, port: number | 'own'): Reply => (request, from, reply) =>
  reply(answer(request, address, port === 'own' ? from.port : port));

function spawnWith(endpoints: Endpoint[]) {
  return { executable: process.execPath, args: [FAKE], env: { ...process.env, FAKE_ENGINE_ENDPOINTS: JSON.stringify(endpoints) } };
}

const LAN_HOST: Endpoint = { type: 'host', address: '192.168.1.20', port: 41000, transport: 'udp' };

describe('netcheck', { timeout: 60_000 }, () => {
  const cases: Array<[string, Reply[], string, number | null]> = [
    ['one port for both servers', [seeing('203.0.113.1', 41000), seeing('203.0.113.1', 41000)], 'endpoint-independent', null],
    ['consecutive ports', [seeing('203.0.113.1', 50000), seeing('203.0.113.1', 50001)], 'sequential', 1],
    ['unrelated ports', [seeing('203.0.113.1', 3738), seeing('203.0.113.1', 52870)], 'random', null],
    ['its own address and port', [seeing('127.0.0.1', 'own'), seeing('127.0.0.1', 'own')], 'no-nat', null],
    ['two addresses', [seeing('203.0.113.1', 5000), seeing('203.0.113.9', 5000)], 'unknown', null],
  ];
  for (const [name, replies, mapping, step] of cases) {
    it(`servers that see ${name}: ${mapping}`, async () => {
      const urls = await Promise.all(replies.map(server));
      const report = await netcheck({ stunUrls: urls, spawn: spawnWith([LAN_HOST]) });
      assert.deepEqual([report.mapping, report.mappingStep], [mapping, step]);
      assert.ok(report.stun.every((a, i) => a.url === urls[i] && a.observed !== undefined));
    });
  }

  it('sends again after a lost request, skips strangers, stale and error answers, and tells a silent server', async () => {
    let requests = 0;
    const stranger = createSocket('udp4');
    sockets.push(stranger);
    await new Promise<void>((resolve) => stranger.bind(0, '127.0.0.1', resolve));
    const lossy = await server((request, from, reply) => {
      // The first request is lost; before the answer to the second come a
      // stranger's answer, a stale one and an error response.
      if (++requests === 1) return;
      stranger.send(answer(request, '198.51.100.66', 1), from.port, from.address);
      const stale = Buffer.from(request);
      stale[19]! ^= 0xff;
      reply(answer(stale, '198.51.100.77', 2));
      reply(answer(request, '198.51.100.88', 3, 0x0111));
      reply(answer(request, '203.0.113.1', 50000));
    });
    const silent = await server(() => {});
    const second = await server(seeing('203.0.113.1', 50001));
    const endpoints: Endpoint[] = [
      { type: 'port-map', address: '203.0.113.1', port: 45000, transport: 'udp', mappingProtocol: 'upnp-igd' },
      { type: 'srflx', address: '203.0.113.1', port: 50002, transport: 'udp' },
      { type: 'srflx', address: '203.0.113.1', port: 50003, transport: 'udp' },
      LAN_HOST,
    ];
    const report = await netcheck({ stunUrls: [lossy, silent, second], spawn: spawnWith(endpoints) });
    assert.ok(requests >= 2);
    assert.deepEqual(report.stun.map((a) => a.observed?.port), [50000, undefined, 50001]);
    assert.match(report.stun[1]!.error!, /no answer within 3.5 s/);
    assert.deepEqual([report.mapping, report.mappingStep, report.mappingPorts], ['sequential', 1, [50000, 50001]]);
    // What the engine published.
    assert.deepEqual([report.hostCandidates, report.srflxCandidates.length, report.gatewayProtocol, report.profile.kind],
      [[LAN_HOST], 2, 'upnp-igd', 'mapped']);
    assert.deepEqual(report.reach.unreachable, []);
    const text = formatNetcheck(report);
    assert.match(text, /never answered: no answer/);
    assert.match(text, /sequential: a new port per destination, step 1 \(ports 50000, 50001/);
    assert.match(text, /upnp-igd granted 203\.0\.113\.1:45000/);
  });

  it('refuses a URL that names no server, before it starts anything', async () => {
    await assert.rejects(netcheck({ stunUrls: ['stun:host:0'], spawn: { executable: '/nonexistent' } }),
      { code: 'invalid-argument' });
  });
});
