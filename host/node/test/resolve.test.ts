// Which executable the kit runs when the app names none: the override, the
// installed platform package (also inside an Electron app's archive), and
// errors that name the platform.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

import { type ResolveOptions, resolveEngine } from '../src/resolve.js';

const root = mkdtempSync(join(tmpdir(), 'hostkit-resolve-'));
after(() => rmSync(root, { recursive: true, force: true }));

// An app folder (optionally inside app.asar) with the kit's module and the
// platform packages given, each holding bin/orbelune-direct (.exe for win32)
// unless told not to.
function app(base: string, packages: Record<string, boolean>): { from: string; bin: (pkg: string) => string } {
  const modules = join(base, 'node_modules');
  const from = join(modules, '@orbelune', 'direct-host', 'dist', 'src', 'resolve.js');
  mkdirSync(join(from, '..'), { recursive: true });
  writeFileSync(from, '');
  const bin = (pkg: string) =>
    join(modules, '@orbelune', pkg, 'bin', pkg.includes('-win32-') ? 'orbelune-direct.exe' : 'orbelune-direct');
  for (const [pkg, withExecutable] of Object.entries(packages)) {
    const dir = join(modules, '@orbelune', pkg);
    mkdirSync(join(dir, 'bin'), { recursive: true });
    writeFileSync(join(dir, 'package.json'), JSON.stringify({ name: `@orbelune/${pkg}`, version: '0.1.0' }));
    if (withExecutable) writeFileSync(bin(pkg), '', { mode: 0o755 });
  }
  return { from, bin };
}

describe('resolveEngine', () => {
  const plain = app(join(root, 'plain'), { 'direct-engine-linux-x64': true, 'direct-engine-linux-arm64': true,
    'direct-engine-win32-x64': true });
  const empty = app(join(root, 'empty'), { 'direct-engine-linux-x64': false });
  const none = app(join(root, 'none'), {});
  // A Windows package holding the Linux name only.
  const noExe = app(join(root, 'no-exe'), { 'direct-engine-win32-x64': false });
  writeFileSync(join(noExe.bin('direct-engine-win32-x64'), '..', 'orbelune-direct'), '', { mode: 0o755 });
  // Electron: the packages sit in the archive, the executables beside it.
  const archived = app(join(root, 'electron', 'resources', 'app.asar'), { 'direct-engine-linux-x64': false });
  app(join(root, 'electron', 'resources', 'app.asar.unpacked'), { 'direct-engine-linux-x64': true });
  // Packaged without unpacking: the executable sits in the archive only.
  const notUnpacked = app(join(root, 'electron-packed', 'resources', 'app.asar'), { 'direct-engine-linux-x64': true });

  const found: Array<[string, ResolveOptions, string]> = [
    ['the x64 package on linux-x64', { platform: 'linux', arch: 'x64', from: plain.from, env: {} },
      plain.bin('direct-engine-linux-x64')],
    ['the arm64 package on linux-arm64', { platform: 'linux', arch: 'arm64', from: plain.from, env: {} },
      plain.bin('direct-engine-linux-arm64')],
    ['the x64 package on win32-x64', { platform: 'win32', arch: 'x64', from: plain.from, env: {} },
      plain.bin('direct-engine-win32-x64')],
    ['the override before any package', { platform: 'linux', arch: 'x64', from: plain.from,
      env: { ORBELUNE_DIRECT_ENGINE: plain.bin('direct-engine-linux-arm64') } }, plain.bin('direct-engine-linux-arm64')],
    ['the override where no package fits', { platform: 'freebsd', arch: 'x64', from: none.from,
      env: { ORBELUNE_DIRECT_ENGINE: plain.bin('direct-engine-linux-x64') } }, plain.bin('direct-engine-linux-x64')],
    ['an empty override as unset', { platform: 'linux', arch: 'x64', from: plain.from, env: { ORBELUNE_DIRECT_ENGINE: '' } },
      plain.bin('direct-engine-linux-x64')],
    ['the unpacked copy inside an Electron app', { platform: 'linux', arch: 'x64', from: archived.from, env: {} },
      join(root, 'electron', 'resources', 'app.asar.unpacked', 'node_modules', '@orbelune', 'direct-engine-linux-x64',
        'bin', 'orbelune-direct')],
  ];
  for (const [name, options, expected] of found) {
    it(`finds ${name}`, () => assert.equal(resolveEngine(options), expected));
  }

  const missing: Array<[string, ResolveOptions, RegExp]> = [
    ['a platform without an engine', { platform: 'win32', arch: 'ia32', from: plain.from, env: {} },
      /no engine is built for win32-ia32 .*ORBELUNE_DIRECT_ENGINE/],
    ['a platform whose package is not installed', { platform: 'linux', arch: 'arm64', from: none.from, env: {} },
      /engine for linux-arm64 is not installed: add @orbelune\/direct-engine-linux-arm64/],
    ['a package without its executable', { platform: 'linux', arch: 'x64', from: empty.from, env: {} },
      /@orbelune\/direct-engine-linux-x64 holds no bin\/orbelune-direct for linux-x64/],
    ['a win32 package whose executable lacks its .exe', { platform: 'win32', arch: 'x64', from: noExe.from, env: {} },
      /@orbelune\/direct-engine-win32-x64 holds no bin\/orbelune-direct\.exe for win32-x64/],
    ['an Electron app whose executable stayed in the archive', { platform: 'linux', arch: 'x64', from: notUnpacked.from,
      env: {} }, /inside the app's asar archive.*app\.asar\.unpacked.*missing: unpack .*asarUnpack/],
    ['an override naming nothing', { platform: 'linux', arch: 'x64', from: plain.from,
      env: { ORBELUNE_DIRECT_ENGINE: join(root, 'nothing') } }, /ORBELUNE_DIRECT_ENGINE names .*nothing, which does not exist/],
  ];
  for (const [name, options, message] of missing) {
    it(`names ${name}`, () => assert.throws(() => resolveEngine(options),
      (err: Error & { code?: string }) => err.code === 'engine-not-found' && message.test(err.message)));
  }
});
