// The kit's early verdict on two descriptors, for scripts that hold them
// (scripts/nat_matrix.py --verdict): one JSON object a line on standard
// input, {"a": descriptor, "b": descriptor, "portSpray"?: boolean}, and one
// line of JSON for each on standard output, judged as a's session judges it:
// {"route", "reason", "a": {"kind", "text"}, "b": {"kind", "text"}}.
//
//   node dist/example/verdict.js < pairs.jsonl
import { createInterface } from 'node:readline';

import { judgeRoute, profileFromDescriptor } from '../src/verdict.js';

const side = (p: { kind: string; text: string }) => ({ kind: p.kind, text: p.text });

createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (text) => {
  if (text.trim() === '') return;
  let out: Record<string, unknown>;
  try {
    const { a, b, portSpray } = JSON.parse(text) as { a: { endpoints?: [] }; b: { endpoints?: [] }; portSpray?: boolean };
    const v = judgeRoute(profileFromDescriptor(a), profileFromDescriptor(b), { portSpray: portSpray === true });
    out = { route: v.route, reason: v.reason, a: side(v.local), b: side(v.remote) };
  } catch (err) {
    out = { error: err instanceof Error ? err.message : String(err) };
  }
  process.stdout.write(`${JSON.stringify(out)}\n`);
});
