#!/usr/bin/env bash
# Installs the packed kit and engine package (scripts/pack-kit.sh) into a
# fresh project outside the repository, from their tarballs alone (npm works
# offline, its registry a closed loopback port), and uses them from plain
# JavaScript and from strict TypeScript: spawn() without an executable,
# hello, status, close.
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
node consumer.mjs "$version"
node "$tsc" -p .
node out/consumer.js "$version"
echo "kit consumer: JavaScript and TypeScript apps passed"
