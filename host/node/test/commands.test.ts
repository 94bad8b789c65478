// Every command the kit writes, byte for byte, and the start's rules as a
// table of accepted and refused values. (That the engine accepts these very
// bytes is tested against the engine itself in real-engine.test.)
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  type StartFields,
  checkStartFields,
  helloCommand,
  remoteSignalCommand,
  retireCommand,
  startCommand,
  statusRequestCommand,
} from '../src/commands.js';
import { decodeSignal } from '../src/descriptor.js';

const TOKEN = 'Qx7b2c9d0e1f2a3b4c5d6e7f8a9b0c1d2';
const NOW = 1_765_000_000_000;
const CAP = Buffer.alloc(32, 0x5a).toString('base64url');

const start: StartFields = {
  from: 'peer-a', to: 'peer-b', fromIncarnationId: 'inc-a', toIncarnationId: 'inc-b', attemptToken: 'attempt-1',
  generation: 7, expiresAt: NOW + 90_000, eventId: 'event-1', capability: CAP,
  stunUrls: ['stun:203.0.113.10:3478', 'stun:203.0.113.11:3478'],
};

describe('command encoding', () => {
  it('hello', () => {
    assert.equal(helloCommand(TOKEN, 'desktop'),
      `{"v":1,"type":"direct-shell-hello-v1","token":"${TOKEN}","platform":"desktop",` +
      '"engine":"orbelune-native-direct","policy":"direct-only"}\n');
    assert.equal(helloCommand(TOKEN, 'android'),
      `{"v":1,"type":"direct-shell-hello-v1","token":"${TOKEN}","platform":"android",` +
      '"engine":"orbelune-native-direct","policy":"direct-only"}\n');
  });

  it('status request', () => {
    assert.equal(statusRequestCommand(TOKEN), `{"v":1,"type":"native-direct-status-request-v1","token":"${TOKEN}"}\n`);
  });

  it('start', () => {
    assert.equal(startCommand(TOKEN, start, NOW),
      `{"v":1,"type":"native-direct-start-v1","token":"${TOKEN}","state":"descriptor","from":"peer-a",` +
      '"to":"peer-b","fromIncarnationId":"inc-a","toIncarnationId":"inc-b","attemptToken":"attempt-1",' +
      `"generation":7,"expiresAt":1765000090000,"eventId":"event-1","capability":"${CAP}",` +
      '"stunUrls":["stun:203.0.113.10:3478","stun:203.0.113.11:3478"]}\n');
  });

  it('start with the port-spray extension, and without one as every engine reads it', () => {
    const withSpray = startCommand(TOKEN, { ...start, extensions: ['port-spray'] }, NOW);
    assert.ok(withSpray.endsWith('"stunUrls":["stun:203.0.113.10:3478","stun:203.0.113.11:3478"],' +
      '"extensions":["port-spray"]}\n'), withSpray);
    assert.equal(startCommand(TOKEN, { ...start, extensions: [] }, NOW), startCommand(TOKEN, start, NOW));
  });

  it('start with the characters that JSON escapes', () => {
    const line = startCommand(TOKEN, { ...start, from: 'a"\\b', stunUrls: ['stun:h"\u0001'] }, NOW);
    assert.match(line, /"from":"a\\"\\\\b"/);
    assert.match(line, /"stunUrls":\["stun:h\\"\\u0001"\]/);
  });

  it('retire', () => {
    assert.equal(retireCommand(TOKEN, 'peer-b', 7),
      `{"v":1,"type":"native-direct-retire-v1","token":"${TOKEN}","peerId":"peer-b","generation":7}\n`);
  });

  it('remote signal: the descriptor nested as an object, in the engine order', () => {
    const d = decodeSignal({
      endpoints: [{ type: 'port-map', address: '203.0.113.2', port: 50100, transport: 'udp', mappingProtocol: 'pcp' }],
      capability: CAP, eventId: 'event-9', expiresAt: NOW + 1000, generation: 7, attemptToken: 'attempt-b',
      toIncarnationId: 'inc-a', fromIncarnationId: 'inc-b', to: 'peer-a', from: 'peer-b', state: 'descriptor',
      type: 'native-direct-signal', v: 1,
    }, NOW);
    assert.equal(remoteSignalCommand(TOKEN, d),
      `{"v":1,"type":"native-direct-remote-signal-v1","token":"${TOKEN}","peerId":"peer-b","generation":7,` +
      '"signal":{"v":1,"type":"native-direct-signal","state":"descriptor","from":"peer-b","to":"peer-a",' +
      '"fromIncarnationId":"inc-b","toIncarnationId":"inc-a","attemptToken":"attempt-b","generation":7,' +
      `"expiresAt":1765000001000,"eventId":"event-9","capability":"${CAP}",` +
      '"endpoints":[{"type":"port-map","address":"203.0.113.2","port":50100,"transport":"udp","mappingProtocol":"pcp"}]}}\n');
  });

  it('every command is one line ending in one line feed', () => {
    for (const line of [helloCommand(TOKEN, 'desktop'), statusRequestCommand(TOKEN), startCommand(TOKEN, start, NOW),
      retireCommand(TOKEN, 'p', 1)]) {
      assert.equal(line.indexOf('\n'), line.length - 1);
      assert.ok(!line.includes('\r'));
    }
  });
});

describe('hello values', () => {
  const cases: Array<[string, string, string, boolean]> = [
    ['a 32-character token', 'a'.repeat(32), 'desktop', true],
    ['a 96-character token', 'A9_-'.repeat(24), 'android', true],
    ['a 31-character token', 'a'.repeat(31), 'desktop', false],
    ['a 97-character token', 'a'.repeat(97), 'desktop', false],
    ['a token with "."', `${'a'.repeat(32)}.`, 'desktop', false],
    ['platform "linux"', TOKEN, 'linux', false],
    ['platform "Desktop"', TOKEN, 'Desktop', false],
  ];
  for (const [name, token, platform, ok] of cases) {
    it(`${name} -> ${ok ? 'accepted' : 'refused'}`, () => {
      const make = () => helloCommand(token, platform as 'desktop');
      if (ok) assert.doesNotThrow(make);
      else assert.throws(make, { code: 'invalid-argument' });
    });
  }
  it('commands refuse a token the hello could not have fixed', () => {
    assert.throws(() => statusRequestCommand('short'), { code: 'invalid-argument' });
    assert.throws(() => retireCommand('short', 'p', 1), { code: 'invalid-argument' });
  });
});

describe('start values', () => {
  type Case = [string, Partial<Record<keyof StartFields, unknown>>, boolean];
  const cases: Case[] = [
    ['the example', {}, true],
    ['identifiers of 128 characters', { from: 'f'.repeat(128), to: 't'.repeat(128), eventId: 'e'.repeat(128) }, true],
    ['identifiers with ~ & < > " \\', { from: '~&<>"\\', attemptToken: '!#$%' }, true],
    ['generation 1', { generation: 1 }, true],
    ['generation 2^53-1', { generation: Number.MAX_SAFE_INTEGER }, true],
    ['expiry 1 ms ahead', { expiresAt: NOW + 1 }, true],
    ['expiry 120 s ahead', { expiresAt: NOW + 120_000 }, true],
    ['one STUN URL', { stunUrls: ['stun:a'] }, true],
    ['four STUN URLs', { stunUrls: ['stun:a', 'stun:b', 'stun:c', 'stun:d'] }, true],
    ['one server under two spellings', { stunUrls: ['stun:server', 'stun:server:3478'] }, true],
    ['an IPv6 literal', { stunUrls: ['stun:[2001:db8::1]:3478'] }, true],
    ['a URL of 256 bytes', { stunUrls: [`stun:${'h'.repeat(251)}`] }, true],
    ['a zero-bits capability', { capability: 'A'.repeat(43) }, true],

    ['"from" empty', { from: '' }, false],
    ['"from" of 129 characters', { from: 'f'.repeat(129) }, false],
    ['"from" with a space', { from: 'a b' }, false],
    ['"from" with a tab', { from: 'a\tb' }, false],
    ['"from" not ASCII', { from: 'é' }, false],
    ['"to" equal to "from"', { to: 'peer-a' }, false],
    ['"to" not a string', { to: 7 }, false],
    ['"fromIncarnationId" empty', { fromIncarnationId: '' }, false],
    ['"toIncarnationId" with DEL', { toIncarnationId: 'a\x7f' }, false],
    ['"attemptToken" too long', { attemptToken: 'a'.repeat(129) }, false],
    ['"eventId" empty', { eventId: '' }, false],
    ['a capability of 42 characters', { capability: CAP.slice(1) }, false],
    ['a padded capability', { capability: `${CAP}=` }, false],
    ['a capability with "+"', { capability: `+${CAP.slice(1)}` }, false],
    ['a capability with unused bits set', { capability: `${'A'.repeat(42)}B` }, false],
    ['generation 0', { generation: 0 }, false],
    ['generation -1', { generation: -1 }, false],
    ['generation 1.5', { generation: 1.5 }, false],
    ['generation 2^53', { generation: 2 ** 53 }, false],
    ['generation as a string', { generation: '1' }, false],
    ['expiry now', { expiresAt: NOW }, false],
    ['expiry past', { expiresAt: NOW - 1 }, false],
    ['expiry 120 s and 1 ms ahead', { expiresAt: NOW + 120_001 }, false],
    ['expiry not an integer', { expiresAt: NOW + 0.5 }, false],
    ['no STUN URL', { stunUrls: [] }, false],
    ['five STUN URLs', { stunUrls: ['stun:a', 'stun:b', 'stun:c', 'stun:d', 'stun:e'] }, false],
    ['a STUN URL twice', { stunUrls: ['stun:a', 'stun:a'] }, false],
    ['"stun:" alone', { stunUrls: ['stun:'] }, false],
    ['an upper-case scheme', { stunUrls: ['STUN:a'] }, false],
    ['a user part', { stunUrls: ['stun:user@a'] }, false],
    ['a path', { stunUrls: ['stun:a/b'] }, false],
    ['a query', { stunUrls: ['stun:a?transport=udp'] }, false],
    ['a URL of 257 bytes', { stunUrls: [`stun:${'h'.repeat(252)}`] }, false],
    ['a half surrogate pair', { stunUrls: ['stun:a\ud800'] }, false],
    ['a URL not a string', { stunUrls: [1] }, false],
    ['the port-spray extension', { extensions: ['port-spray'] }, true],
    ['an unknown extension', { extensions: ['relay'] }, false],
    ['an extension twice', { extensions: ['port-spray', 'port-spray'] }, false],
    ['extensions not a list', { extensions: 'port-spray' }, false],
  ];
  for (const [name, change, ok] of cases) {
    it(`${name} -> ${ok ? 'accepted' : 'refused'}`, () => {
      const fields = { ...start, ...change } as StartFields;
      if (ok) {
        assert.doesNotThrow(() => checkStartFields(fields, NOW));
        assert.doesNotThrow(() => startCommand(TOKEN, fields, NOW));
      } else {
        assert.throws(() => startCommand(TOKEN, fields, NOW), { name: 'DirectEngineError', code: 'invalid-argument' });
      }
    });
  }
});
