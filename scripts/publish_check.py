#!/usr/bin/env python3
"""Runs `npm publish --dry-run` on each tarball that scripts/pack-kit.sh
packed and checks that it would publish only what ships.

For every tarball in the folder (default build-release/npm):
  - npm's dry run succeeds and writes nothing on its standard error (npm
    works offline, its registry a closed loopback port: nothing is sent);
  - the files npm would publish are those of the package's allow-list, no
    more, and the ones every package needs are there:
      the kit            package.json, README.md, LICENSE, dist/src/**
                         (dist/src/index.js and index.d.ts at least)
      an engine package  package.json, README.md, LICENSE and its
                         executable, bin/orbelune-direct (.exe on win32),
                         executable by everyone;
  - its manifest is one to publish: the project's version
    (scripts/check_versions.py), license Apache-2.0, not private, the
    repository (with the package's folder), homepage, bugs and keywords,
    public access for the scoped name; the kit's optional dependencies are
    exactly the engine packages packed beside it, at that version;
  - its LICENSE is the repository's.

Prints one line per package and the platforms the kit installs an engine
for. --all also requires a package for every folder of host/node/platforms/
(a real publish needs them all).

    scripts/publish_check.py [--all] [TARBALL_DIR]
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KIT = "@orbelune/direct-host"
ENGINE_PREFIX = "@orbelune/direct-engine-"
REPOSITORY = "git+https://github.com/orbelune/direct.git"
# npm's registry for the dry run: a port where nothing listens. The token
# only keeps npm from warning that a real publish would need a login.
CLOSED_REGISTRY = "http://127.0.0.1:9/"
DRY_RUN_TOKEN = "//127.0.0.1:9/:_authToken=dry-run"


def dry_run(tarball, userconfig):
    """What `npm publish --dry-run` reports for the tarball, or a failure."""
    done = subprocess.run(
        ["npm", "publish", tarball, "--dry-run", "--json", "--offline", "--ignore-scripts", "--loglevel=warn",
         f"--registry={CLOSED_REGISTRY}", f"--{DRY_RUN_TOKEN}", f"--userconfig={userconfig}"],
        cwd=os.path.dirname(userconfig), capture_output=True, text=True)
    if done.returncode != 0 or done.stderr.strip():
        return None, f"npm publish --dry-run exited {done.returncode}: {done.stderr.strip() or done.stdout.strip()}"
    report = json.loads(done.stdout)
    if len(report) != 1:
        return None, f"npm publish --dry-run reported {len(report)} packages"
    return next(iter(report.values())), None


def read_tarball(tarball):
    """The manifest, the LICENSE text and the modes of the tarball's files."""
    with tarfile.open(tarball) as tar:
        members = {m.name.removeprefix("package/"): m for m in tar.getmembers() if m.isfile()}
        manifest = json.load(tar.extractfile(members["package.json"])) if "package.json" in members else {}
        license_text = tar.extractfile(members["LICENSE"]).read() if "LICENSE" in members else None
    return manifest, license_text, {name: m.mode for name, m in members.items()}


def required_files(name):
    """The files the package must ship."""
    if name == KIT:
        return {"package.json", "README.md", "LICENSE", "dist/src/index.js", "dist/src/index.d.ts"}
    executable = "bin/orbelune-direct.exe" if name.startswith(ENGINE_PREFIX + "win32-") else "bin/orbelune-direct"
    return {"package.json", "README.md", "LICENSE", executable}


def may_ship(name, path):
    """The allow-list: the required files, and for the kit its built dist/src."""
    return path in required_files(name) or (name == KIT and path.startswith("dist/src/"))


def check_manifest(manifest, folder, version):
    wrong = []
    expect = {"version": version, "license": "Apache-2.0", "homepage":
              "https://github.com/orbelune/direct/tree/main/host/node#readme"}
    for field, value in expect.items():
        if manifest.get(field) != value:
            wrong.append(f'"{field}" is {manifest.get(field)!r}, not {value!r}')
    if "private" in manifest:
        wrong.append('"private" is set: npm refuses to publish it')
    repository = manifest.get("repository") or {}
    if repository != {"type": "git", "url": REPOSITORY, "directory": folder}:
        wrong.append(f'"repository" is {repository!r}, not the project\'s with "directory" {folder!r}')
    if (manifest.get("bugs") or {}).get("url") != "https://github.com/orbelune/direct/issues":
        wrong.append(f'"bugs" is {manifest.get("bugs")!r}')
    if not manifest.get("keywords"):
        wrong.append('"keywords" are missing')
    if (manifest.get("publishConfig") or {}).get("access") != "public":
        wrong.append('"publishConfig" does not make the scoped package public')
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", default=os.path.join(ROOT, "build-release/npm"))
    parser.add_argument("--all", action="store_true", help="require a package for every platform folder")
    args = parser.parse_args()

    version = subprocess.run([os.path.join(HERE, "check_versions.py")], check=True, capture_output=True,
                             text=True).stdout.strip()
    with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
        license_text = f.read()
    # Absolute paths: npm reads "folder/name.tgz" as a GitHub repository.
    tarballs = sorted(glob.glob(os.path.join(os.path.abspath(args.folder), "*.tgz")))
    failures, packages = [], {}
    with tempfile.TemporaryDirectory(prefix="orbelune-publish-") as scratch:
        # An empty user configuration: the dry run reads no one's npm settings.
        userconfig = os.path.join(scratch, "npmrc")
        open(userconfig, "w").close()
        for tarball in tarballs:
            report, failure = dry_run(tarball, userconfig)
            label = os.path.basename(tarball)
            if failure is not None:
                failures.append(f"{label}: {failure}")
                continue
            name = report["name"]
            manifest, shipped_license, modes = read_tarball(tarball)
            packages[name] = manifest
            folder = "host/node" if name == KIT else "host/node/platforms/" + name.removeprefix(ENGINE_PREFIX)
            wrong = check_manifest(manifest, folder, version)
            # Directories a hand-made tarball may hold are no files of their own.
            listed = {e["path"] for e in report["files"] if e["path"] and not e["path"].endswith("/")}
            if listed != set(modes):
                wrong.append(f"npm lists {sorted(listed ^ set(modes))} unlike the tarball")
            for path in sorted(listed):
                if not may_ship(name, path):
                    wrong.append(f"ships {path}, which is not on its allow-list")
            for path in sorted(required_files(name) - listed):
                wrong.append(f"lacks {path}")
            if shipped_license is not None and shipped_license != license_text:
                wrong.append("its LICENSE is not the repository's")
            for path, mode in modes.items():
                if path.startswith("bin/") and mode & 0o111 != 0o111:
                    wrong.append(f"{path} has mode {mode:o}: not executable for everyone")
            failures += [f"{label}: {w}" for w in wrong]
            print(f"  {name + '@' + report['version']:<46} {len(listed):3d} files, "
                  f"{report['size'] / 1024:7.1f} KiB packed, {report['unpackedSize'] / 1024:7.1f} KiB unpacked")

    engines = {n for n in packages if n.startswith(ENGINE_PREFIX)}
    if KIT not in packages:
        failures.append(f"no package of {KIT} in {args.folder}")
    else:
        optional = packages[KIT].get("optionalDependencies") or {}
        if optional != {n: version for n in engines}:
            failures.append(f"the kit's optionalDependencies {optional} are not the packed engines {sorted(engines)} "
                            f"at {version}")
        print(f"  the kit installs an engine on: {', '.join(sorted(n.removeprefix(ENGINE_PREFIX) for n in engines))}")
    if not engines:
        failures.append(f"no engine package in {args.folder}")
    folders = {ENGINE_PREFIX + os.path.basename(os.path.dirname(p))
               for p in glob.glob(os.path.join(ROOT, "host/node/platforms/*/package.json"))}
    if args.all and folders - engines:
        failures.append(f"no package for {sorted(folders - engines)} (build them, then scripts/pack-kit.sh)")
    if failures:
        print("publish check FAILED:", file=sys.stderr)
        for line in failures:
            print(f"  {line}", file=sys.stderr)
        return 1
    print(f"publish check: {len(packages)} packages of {version} would publish only what ships")
    return 0


if __name__ == "__main__":
    sys.exit(main())
