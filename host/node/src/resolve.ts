// Finds the engine executable that ships for this machine: an explicit path
// from the environment, or the platform package that npm installed beside
// the kit (one per operating system and CPU, as optional dependencies whose
// "os" and "cpu" let npm install only the one that fits).
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, sep } from 'node:path';

import { refuse } from './errors.js';

/** Names the engine executable to run, overriding the platform packages. */
export const ENGINE_PATH_VARIABLE = 'ORBELUNE_DIRECT_ENGINE';

/**
 * The platform packages, by `${process.platform}-${process.arch}`, and the
 * executable's path inside each. A port to another system adds its row here
 * and its package under platforms/.
 */
export const ENGINE_PACKAGES: Readonly<Record<string, { name: string; executable: string }>> = {
  'linux-x64': { name: '@orbelune/direct-engine-linux-x64', executable: 'bin/orbelune-direct' },
  'linux-arm64': { name: '@orbelune/direct-engine-linux-arm64', executable: 'bin/orbelune-direct' },
  'win32-x64': { name: '@orbelune/direct-engine-win32-x64', executable: 'bin/orbelune-direct.exe' },
};

export interface ResolveOptions {
  /** The environment to read the override from (default: this process's). */
  env?: Record<string, string | undefined>;
  /** Default: process.platform. */
  platform?: string;
  /** Default: process.arch. */
  arch?: string;
  /** Where package resolution starts (default: this module). */
  from?: string;
}

/**
 * The path of the engine executable for this machine: $ORBELUNE_DIRECT_ENGINE
 * when set, else the executable of the installed platform package. Throws a
 * DirectEngineError "engine-not-found" that names the platform when neither
 * gives an existing file.
 */
export function resolveEngine(options: ResolveOptions = {}): string {
  const env = options.env ?? process.env;
  const override = env[ENGINE_PATH_VARIABLE];
  if (override !== undefined && override !== '') {
    if (!existsSync(override)) refuse('engine-not-found', `${ENGINE_PATH_VARIABLE} names ${override}, which does not exist`);
    return override;
  }
  const key = `${options.platform ?? process.platform}-${options.arch ?? process.arch}`;
  const pkg = ENGINE_PACKAGES[key];
  if (pkg === undefined) {
    refuse('engine-not-found', `no engine is built for ${key} (there are: ${Object.keys(ENGINE_PACKAGES).join(', ')}); ` +
      `set ${ENGINE_PATH_VARIABLE} to an engine built for it`);
  }
  let manifest: string;
  try {
    manifest = createRequire(options.from ?? import.meta.url).resolve(`${pkg.name}/package.json`);
  } catch {
    refuse('engine-not-found', `the engine for ${key} is not installed: add ${pkg.name} (an optional dependency ` +
      `of the kit that npm installs on ${key} only) or set ${ENGINE_PATH_VARIABLE}`);
  }
  const packaged = join(dirname(manifest), pkg.executable);
  const executable = unpacked(packaged);
  if (!existsSync(executable)) {
    if (executable !== packaged) {
      refuse('engine-not-found', `${pkg.name} is inside the app's asar archive, from which nothing can be executed, ` +
        `and ${executable} is missing: unpack node_modules/@orbelune/direct-engine-*/bin/** when packaging ` +
        `(electron-builder's asarUnpack, Electron Forge's packagerConfig.asar.unpack)`);
    }
    refuse('engine-not-found', `${pkg.name} holds no ${pkg.executable} for ${key}`);
  }
  return executable;
}

// Inside an Electron app the package may sit in the app's asar archive,
// from which nothing can be executed: the builder's asarUnpack puts the
// executable in app.asar.unpacked beside it.
function unpacked(path: string): string {
  const archive = `${sep}app.asar${sep}`;
  return path.includes(archive) ? path.replace(archive, `${sep}app.asar.unpacked${sep}`) : path;
}
