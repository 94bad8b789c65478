#!/usr/bin/env bash
# Packs the host kit and one engine package per release executable in
# build-release/ (scripts/build.sh release) into build-release/npm/:
#   orbelune-direct-host-VERSION.tgz
#   orbelune-direct-engine-linux-ARCH-VERSION.tgz
# Every package carries the build's version (build-release/VERSION, from
# the project's VERSION); the kit's published manifest lists the engine
# packages as optionalDependencies at that version. Prints the tarballs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(cat build-release/VERSION)
out=build-release/npm
rm -rf "$out"
mkdir -p "$out/stage"

# Sets name=value pairs (JSON values) in a package.json.
set_fields() {
  node -e '
    const fs = require("fs");
    const [file, ...pairs] = process.argv.slice(1);
    const pkg = JSON.parse(fs.readFileSync(file, "utf8"));
    for (const pair of pairs) { const i = pair.indexOf("="); pkg[pair.slice(0, i)] = JSON.parse(pair.slice(i + 1)); }
    fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + "\n");' "$@"
}

optional="{}"
for exe in build-release/orbelune-direct-"$version"-linux-*; do
  [[ $exe == *.sha256 ]] && continue
  (cd build-release && sha256sum --quiet -c "$(basename "$exe").sha256")
  arch=${exe##*-linux-}
  stage=$out/stage/linux-$arch
  mkdir -p "$stage/bin"
  cp host/node/platforms/linux-"$arch"/package.json host/node/platforms/README.md "$stage/"
  install -m 755 "$exe" "$stage/bin/orbelune-direct"
  set_fields "$stage/package.json" "version=\"$version\""
  (cd "$stage" && npm pack --silent --pack-destination "$root/$out" >/dev/null)
  name=$(node -p 'require(process.argv[1]).name' "$root/$stage/package.json")
  optional=$(node -p 'JSON.stringify({ ...JSON.parse(process.argv[1]), [process.argv[2]]: process.argv[3] })' \
    "$optional" "$name" "$version")
done

# The kit: built by its prepack, then packed from a copy whose manifest
# carries the build's version and the engine packages.
(cd host/node && npm run --silent prepack)
kit=$out/stage/direct-host
mkdir -p "$kit/dist"
cp host/node/package.json host/node/README.md "$kit/"
cp -r host/node/dist/src "$kit/dist/src"
set_fields "$kit/package.json" "version=\"$version\"" "optionalDependencies=$optional"
(cd "$kit" && npm pack --silent --ignore-scripts --pack-destination "$root/$out" >/dev/null)
rm -rf "$out/stage"
ls "$out"/*.tgz
