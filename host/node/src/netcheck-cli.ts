#!/usr/bin/env node
// orbelune-netcheck: what this network lets the engine do (see netcheck.ts).
//
//   npx orbelune-netcheck --stun stun:HOST[:PORT] [--stun ...] [--json] [--port-spray] [--engine PATH]
//
// Exit status 0 with the report, 1 when the check could not run, 2 for bad arguments.
import { parseArgs } from 'node:util';

import { DirectEngineError } from './errors.js';
import { formatNetcheck, netcheck } from './netcheck.js';

const USAGE = 'usage: orbelune-netcheck --stun stun:HOST[:PORT] [--stun ...] [--json] [--port-spray] [--engine PATH]\n';

async function main(): Promise<number> {
  let values: { stun?: string[]; json?: boolean; 'port-spray'?: boolean; engine?: string; help?: boolean };
  try {
    ({ values } = parseArgs({
      options: {
        stun: { type: 'string', multiple: true },
        json: { type: 'boolean' },
        'port-spray': { type: 'boolean' },
        engine: { type: 'string' },
        help: { type: 'boolean', short: 'h' },
      },
    }));
  } catch (err) {
    process.stderr.write(`orbelune-netcheck: ${(err as Error).message}\n${USAGE}`);
    return 2;
  }
  if (values.help) {
    process.stdout.write(USAGE);
    return 0;
  }
  if (values.stun === undefined || values.stun.length === 0) {
    process.stderr.write(`orbelune-netcheck: at least one --stun server is needed\n${USAGE}`);
    return 2;
  }
  try {
    const report = await netcheck({
      stunUrls: values.stun, portSpray: values['port-spray'] === true,
      ...(values.engine === undefined ? {} : { spawn: { executable: values.engine } }),
    });
    process.stdout.write(values.json ? `${JSON.stringify(report)}\n` : formatNetcheck(report));
    return 0;
  } catch (err) {
    const usage = err instanceof DirectEngineError && err.code === 'invalid-argument';
    process.stderr.write(`orbelune-netcheck: ${err instanceof Error ? err.message : String(err)}\n${usage ? USAGE : ''}`);
    return usage ? 2 : 1;
  }
}

process.exitCode = await main();
