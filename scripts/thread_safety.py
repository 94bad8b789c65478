#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over a GCC build, without a second
build: each translation unit of the build's compile_commands.json is parsed
by clang-16 (-fsyntax-only) with -Wthread-safety -Wthread-safety-beta as
errors and every other warning off.

    scripts/thread_safety.py [BUILD_DIR]     # default: build

Cheap after the first run: a unit is checked again only when GCC has
rebuilt its object file since the last clean check (its stamp lives in
BUILD_DIR/thread-safety/). Units whose object was never built are skipped.
Without clang++-16 on the machine it says so and succeeds; the full clang
build (scripts/build.sh clang) stays the reference. Exits with status 1 and
prints clang's findings when a unit fails the analysis.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLANG = "clang++-16"
FLAGS = [
    "-fsyntax-only",
    # libstdc++ 12 hides <expected> behind __cpp_concepts >= 202002L, which
    # clang 16 implements but does not advertise yet (as in the clang build).
    "-U__cpp_concepts", "-D__cpp_concepts=202002L",
    "-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta", "-Werror=thread-safety",
]
# Arguments of the GCC command that name outputs or only matter to GCC.
DROP_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROP = {"-c", "-MD", "-MMD", "-g"}


def clang_command(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [CLANG]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in DROP_WITH_VALUE:
            skip = True
            continue
        if a in DROP:
            continue
        if a == "-std=c++23":
            a = "-std=c++2b"  # clang 16's spelling
        out.append(a)
    return out + FLAGS


def object_path(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if "-o" in args:
        path = args[args.index("-o") + 1]
        return path if os.path.isabs(path) else os.path.join(entry["directory"], path)
    return None


def main(argv):
    build = os.path.join(ROOT, argv[1] if len(argv) > 1 else "build")
    if shutil.which(CLANG) is None:
        print(f"thread-safety analysis: {CLANG} not found, skipped")
        return 0
    db = os.path.join(build, "compile_commands.json")
    try:
        with open(db) as f:
            entries = json.load(f)
    except OSError as e:
        print(f"thread-safety analysis: {e}", file=sys.stderr)
        return 1
    stamps = os.path.join(build, "thread-safety")
    os.makedirs(stamps, exist_ok=True)

    todo = []
    for e in entries:
        src = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if not src.startswith(ROOT + os.sep) or not src.endswith(".cc"):
            continue
        obj = object_path(e)
        if obj is None or not os.path.exists(obj):
            continue
        stamp = os.path.join(stamps, hashlib.sha1(obj.encode()).hexdigest())
        if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(obj):
            continue
        todo.append((e, src, stamp))

    def check(item):
        e, src, stamp = item
        proc = subprocess.run(["nice"] + clang_command(e), cwd=e["directory"], capture_output=True, text=True)
        if proc.returncode == 0:
            with open(stamp, "w"):
                pass
        return src, proc

    jobs = int(os.environ.get("ORBELUNE_JOBS") or os.cpu_count() or 1)
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for src, proc in pool.map(check, todo):
            if proc.returncode != 0:
                failed.append(os.path.relpath(src, ROOT))
                sys.stdout.write(proc.stdout + proc.stderr)
    print(f"thread-safety analysis: {len(todo)} of {len(entries)} units checked, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
