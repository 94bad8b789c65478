#!/usr/bin/env bash
# Packs the host kit and one engine package per release executable in
# build-release/ (scripts/build.sh release) and for the Windows one in
# build-windows/ (scripts/build.sh windows) into build-release/npm/:
#   orbelune-direct-host-VERSION.tgz
#   orbelune-direct-engine-linux-ARCH-VERSION.tgz
#   orbelune-direct-engine-win32-x64-VERSION.tgz
# Every package carries the project's one version, which its package.json
# already states: scripts/check_versions.py refuses to pack when a manifest,
# the changelog or the build (build-release/VERSION) says otherwise. The
# kit's published manifest lists the engine packages as optionalDependencies
# at that version. Each tarball carries the repository's LICENSE. Prints the
# tarballs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(scripts/check_versions.py --built build-release/VERSION)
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
# pack_engine EXE PLATFORM NAME: the package of platforms/PLATFORM with the
# checked executable as bin/NAME, added to the kit's optional dependencies.
pack_engine() {
  local exe=$1 platform=$2 file=$3
  (cd "$(dirname "$exe")" && sha256sum --quiet -c "$(basename "$exe").sha256")
  local stage=$out/stage/$platform
  mkdir -p "$stage/bin"
  cp host/node/platforms/"$platform"/package.json host/node/platforms/README.md LICENSE "$stage/"
  install -m 755 "$exe" "$stage/bin/$file"
  (cd "$stage" && npm pack --silent --pack-destination "$root/$out" >/dev/null)
  local name
  name=$(node -p 'require(process.argv[1]).name' "$root/$stage/package.json")
  optional=$(node -p 'JSON.stringify({ ...JSON.parse(process.argv[1]), [process.argv[2]]: process.argv[3] })' \
    "$optional" "$name" "$version")
}
for exe in build-release/orbelune-direct-"$version"-linux-*; do
  [[ -f $exe && $exe != *.sha256 ]] || continue
  pack_engine "$exe" "linux-${exe##*-linux-}" orbelune-direct
done
# The Windows engine (scripts/build.sh windows), when it is of this version.
windows=build-windows/orbelune-direct-win32-x64.exe
if [[ -f $windows && $(cat build-windows/VERSION 2>/dev/null) == "$version" ]]; then
  pack_engine "$windows" win32-x64 orbelune-direct.exe
fi

# The kit: built by its prepack, then packed from a copy whose manifest
# lists the engine packages.
(cd host/node && npm run --silent prepack)
kit=$out/stage/direct-host
mkdir -p "$kit/dist"
cp host/node/package.json host/node/README.md LICENSE "$kit/"
cp -r host/node/dist/src "$kit/dist/src"
set_fields "$kit/package.json" "optionalDependencies=$optional"
(cd "$kit" && npm pack --silent --ignore-scripts --pack-destination "$root/$out" >/dev/null)
rm -rf "$out/stage"
ls "$out"/*.tgz
