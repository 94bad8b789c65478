#!/usr/bin/env bash
# Installs the packed kit and engine package (scripts/pack-kit.sh) into a
# fresh project outside the repository, from their tarballs alone (npm works
# offline, its registry a closed loopback port), and uses them from plain
# JavaScript and from strict TypeScript: spawn() without an executable,
# hello, status, close. When the Windows engine was packed too, an app
# installed for win32-x64 resolves its package's executable.
#   e2e/kit_consumer/run.sh [TARBALL_DIR]   default build-release/npm
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tarballs=$(cd "${1:-$root/build-release/npm}" && pwd)
version=$(cat "$root/build-release/VERSION")
tsc="$root/host/node/node_modules/typescript/bin/tsc"

app=$(mktemp -d /tmp/orbelune-kit-consumer.XXXXXX)
trap 'rm -rf "$app"' EXIT
cp "$here/consumer.mjs" "$here/consumer.ts" "$here/renderer.ts" "$here/tsconfig.json" "$app/"
cd "$app"
printf '{ "name": "kit-consumer", "private": true, "type": "module" }\n' > package.json
arch=$(node -p process.arch)
npm install --offline --registry=http://127.0.0.1:9/ --no-audit --no-fund --loglevel=error \
  "$tarballs/orbelune-direct-host-$version.tgz" "$tarballs/orbelune-direct-engine-linux-$arch-$version.tgz" >/dev/null
[[ -x node_modules/@orbelune/direct-engine-linux-$arch/bin/orbelune-direct ]]
[[ ! -e node_modules/@types/node ]]

unset ORBELUNE_DIRECT_ENGINE
# The apps' engines run in a network namespace of their own: an engine looks
# for a gateway once it has acknowledged the hello, and none may be asked on
# the machine's own network.
if ((EUID == 0)); then isolated=(unshare --net --); else isolated=(unshare --net --map-root-user --); fi
"${isolated[@]}" node consumer.mjs "$version"
node "$tsc" -p .
"${isolated[@]}" node out/consumer.js "$version"
echo "kit consumer: JavaScript and TypeScript apps passed"

# With the Windows engine packed too: an app installed for win32-x64 (npm
# told the platform, as on a Windows machine) gets that package and no
# other (--force: npm checks an explicitly named package against the
# machine itself), and the kit resolves its executable there.
windows=$tarballs/orbelune-direct-engine-win32-x64-$version.tgz
[[ -f $windows ]] || exit 0
mkdir "$app/win32"
cd "$app/win32"
printf '{ "name": "kit-consumer-win32", "private": true, "type": "module" }\n' > package.json
npm install --offline --registry=http://127.0.0.1:9/ --no-audit --no-fund --loglevel=error --os=win32 --cpu=x64 --force \
  "$tarballs/orbelune-direct-host-$version.tgz" "$windows" >/dev/null
[[ ! -e node_modules/@orbelune/direct-engine-linux-$arch ]]
node --input-type=module -e '
  import { resolveEngine } from "@orbelune/direct-host";
  import { readFileSync } from "node:fs";
  import { createHash } from "node:crypto";
  const executable = resolveEngine({ platform: "win32", arch: "x64", env: {} });
  if (!executable.endsWith("/node_modules/@orbelune/direct-engine-win32-x64/bin/orbelune-direct.exe")) {
    throw new Error(`resolveEngine() on win32-x64 found ${executable}`);
  }
  const sum = createHash("sha256").update(readFileSync(executable)).digest("hex");
  const [want] = readFileSync(process.argv[1], "utf8").split(/\s+/);
  if (sum !== want) throw new Error(`${executable} is not the built Windows engine`);
  console.log(`win32-x64: ${executable}`);' "$root/build-windows/orbelune-direct-win32-x64.exe.sha256"
echo "kit consumer: the win32-x64 app resolves the Windows engine"
