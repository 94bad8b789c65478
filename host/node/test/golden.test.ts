// The README's conversation, kept once in the repository for the engine's
// tests and the kit's: the kit writes its commands byte for byte, reads its
// events, and the engine itself (when built) and the kit's stand-in for it
// answer with exactly those bytes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { helloCommand, statusRequestCommand } from '../src/commands.js';
import { parseEvent } from '../src/events.js';
import { ENGINE_NAME, MessageType, POLICY, Status } from '../src/protocol.js';

const repo = resolve(fileURLToPath(import.meta.url), '../../../../..');
const ENGINE = process.env['ORBELUNE_ENGINE'] ?? resolve(repo, 'build/bin/orbelune-direct');
const FAKE = resolve(fileURLToPath(import.meta.url), '../fake-engine.js');
const GATE = { ORBELUNE_DIRECT_ONLY: '1', ORBELUNE_NO_RELAY: '1', ORBELUNE_CONTROL_TRANSPORT: 'stdio' };

const golden = readFileSync(resolve(repo, 'native/direct-engine/testing/golden/hello_conversation.txt'), 'utf8')
  .split('\n').filter((line) => line !== '');
const commands = golden.filter((line) => line.startsWith('> ')).map((line) => `${line.slice(2)}\n`);
const events = golden.filter((line) => line.startsWith('< ')).map((line) => `${line.slice(2)}\n`);
const token = (JSON.parse(commands[0]!.trim()) as { token: string }).token;

/** What a program writes when the commands are its whole input. */
function answer(command: string, args: string[]): string {
  const run = spawnSync(command, args, { input: commands.join(''), env: { ...process.env, ...GATE }, timeout: 60_000 });
  assert.equal(run.error, undefined);
  return run.stdout.toString('utf8');
}

describe('the golden conversation', () => {
  it('is what the README shows', () => {
    const readme = readFileSync(resolve(repo, 'README.md'), 'utf8');
    assert.equal(golden.length, 4);
    for (const line of golden) assert.ok(readme.includes(`\n    ${line}\n`), line);
  });

  it('the kit writes its commands byte for byte', () => {
    assert.deepEqual([helloCommand(token, 'desktop'), statusRequestCommand(token)], commands);
  });

  it('the kit reads its events', () => {
    assert.deepEqual(events.map((line) => parseEvent(line.trim(), token)), [
      { type: MessageType.helloAck, engine: ENGINE_NAME, policy: POLICY, version: '0.1.0' },
      { type: MessageType.status, status: Status.attested, reason: null },
    ]);
  });

  it('the engine answers byte for byte', { skip: existsSync(ENGINE) ? false : `${ENGINE} is not built` }, () => {
    assert.equal(answer(ENGINE, []), events.join(''));
  });

  it('the kit\'s stand-in for the engine answers byte for byte', () => {
    assert.equal(answer(process.execPath, [FAKE]), events.join(''));
  });
});
