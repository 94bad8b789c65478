#!/usr/bin/env python3
"""Checks that every place stating the release's version states the one the
build sets, project(... VERSION x.y.z) in CMakeLists.txt, and prints it.

  - the kit's package.json and the root of its package-lock.json;
  - each engine package's package.json (host/node/platforms/*/);
  - the latest released version in CHANGELOG.md (the first "## [x.y.z] -
    YYYY-MM-DD" heading; "## [Unreleased]" above it is not a release);
  - with --engine EXECUTABLE, the version in the engine's acknowledgement of
    a hello (no session is started, so the engine touches no network);
  - with --built FILE, a build's VERSION file (scripts/build.sh release
    writes build-release/VERSION), so that nothing older is packed.

    scripts/check_versions.py [--engine EXECUTABLE] [--built FILE]

Exits 1 after naming every place that disagrees.
"""

import argparse
import glob
import json
import os
import re
import secrets
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GATE_ENV = {"ORBELUNE_DIRECT_ONLY": "1", "ORBELUNE_NO_RELAY": "1", "ORBELUNE_CONTROL_TRANSPORT": "stdio"}
# The engine answers a hello at once; this only bounds a broken executable.
HELLO_TIMEOUT_S = 30


def project_version():
    text = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"^project\([^)]*\bVERSION\s+(\d+\.\d+\.\d+)\b[^)]*\)", text, re.MULTILINE)
    if m is None:
        sys.exit("check_versions: CMakeLists.txt has no project(... VERSION x.y.z)")
    return m.group(1)


def package_versions():
    """(place, version) of every manifest that ships or locks a version."""
    found = []
    kit = os.path.join(ROOT, "host/node")
    for manifest in [os.path.join(kit, "package.json"), *sorted(glob.glob(os.path.join(kit, "platforms/*/package.json")))]:
        found.append((os.path.relpath(manifest, ROOT), json.load(open(manifest, encoding="utf-8")).get("version")))
    lock = json.load(open(os.path.join(kit, "package-lock.json"), encoding="utf-8"))
    found.append(("host/node/package-lock.json", lock.get("version")))
    found.append(('host/node/package-lock.json packages[""]', lock.get("packages", {}).get("", {}).get("version")))
    return found


def changelog_version():
    path = os.path.join(ROOT, "CHANGELOG.md")
    if not os.path.exists(path):
        return None
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^## \[([^\]]+)\] - \d{4}-\d{2}-\d{2}\s*$", line)
        if m:
            return m.group(1)
    return None


def engine_version(executable):
    """The version of the engine's hello acknowledgement, or why there is none."""
    token = secrets.token_urlsafe(48)
    hello = {"v": 1, "type": "direct-shell-hello-v1", "token": token, "platform": "desktop",
             "engine": "orbelune-native-direct", "policy": "direct-only"}
    env = {**GATE_ENV, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    try:
        # Closing its input after the hello ends the engine once it has answered.
        done = subprocess.run([executable], input=json.dumps(hello) + "\n", env=env, capture_output=True,
                              text=True, timeout=HELLO_TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"did not answer the hello ({e})"
    first = done.stdout.split("\n", 1)[0]
    try:
        ack = json.loads(first)
    except ValueError:
        return None, f"answered the hello with {first!r} (exit {done.returncode})"
    if ack.get("type") != "direct-shell-hello-ack-v1" or ack.get("token") != token:
        return None, f"answered the hello with {first!r}"
    return ack.get("version"), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", help="an engine executable whose hello acknowledgement is checked")
    parser.add_argument("--built", help="a build's VERSION file")
    args = parser.parse_args()

    want = project_version()
    wrong = []
    for place, version in package_versions():
        if version != want:
            wrong.append(f"{place} has version {version!r}")
    released = changelog_version()
    if released != want:
        wrong.append("CHANGELOG.md has no released version (\"## [x.y.z] - YYYY-MM-DD\")" if released is None
                     else f"CHANGELOG.md's latest release is {released}")
    if args.built is not None:
        built = open(args.built, encoding="utf-8").read().strip() if os.path.exists(args.built) else None
        if built != want:
            wrong.append(f"{args.built} says {built!r}: build again (scripts/build.sh release)")
    if args.engine is not None:
        version, failure = engine_version(args.engine)
        if failure is not None:
            wrong.append(f"the engine {args.engine} {failure}")
        elif version != want:
            wrong.append(f"the engine {args.engine} acknowledges the hello with version {version!r}")
    if wrong:
        print(f"check_versions: CMakeLists.txt sets version {want}, but:", file=sys.stderr)
        for line in wrong:
            print(f"  {line}", file=sys.stderr)
        print("  one release has one version: set it in each of these places", file=sys.stderr)
        return 1
    print(want)
    return 0


if __name__ == "__main__":
    sys.exit(main())
