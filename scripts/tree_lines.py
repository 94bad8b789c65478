#!/usr/bin/env python3
"""Prints the lines of C++ code in each folder of the engine's tree, by kind:
production, unit test, scaffolding (helpers, fixtures, fakes, labs, test
values), process-level and fault test, benchmark, fuzz target.

    scripts/tree_lines.py            # the working tree
    scripts/tree_lines.py --rev REV  # a commit, without checking it out

A file's kind follows from its folder first (testing/, bench/, e2e/, fuzz/),
then from its name, so that the same rules read the tree before and after
files moved between folders.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = "native/direct-engine/"
KINDS = ["production", "unit test", "scaffolding", "process test", "benchmark", "fuzz"]

# Process-level and fault tests of the executable, wherever they live.
PROCESS_TESTS = re.compile(r"(^|/)(process_test|session_process_test|session_controller_test|fault_\w+_test)\.cc$")
# Scaffolding that lived in production folders.
SCAFFOLDING = re.compile(r"(_helper\.(h|cc)|(^|/)test_values\.h|_test_fixture\.h|(^|/)lab_client_main\.cc)$")


def kind_of(path):
    rel = path[len(ENGINE):] if path.startswith(ENGINE) else path
    top = rel.split("/", 1)[0]
    if top == "fuzz":
        return "fuzz"
    if top == "bench" or rel.endswith("_bench.cc"):
        return "benchmark"
    if PROCESS_TESTS.search(rel):
        return "process test"
    if top == "testing" or SCAFFOLDING.search(rel):
        return "scaffolding"
    if rel.endswith("_test.cc"):
        return "unit test"
    return "production"


def folder_of(path):
    if not path.startswith(ENGINE):
        return path.split("/", 1)[0] + "/"
    parts = path[len(ENGINE):].split("/")[:-1]
    # Second level where a folder groups libraries of its own.
    if parts and parts[0] in ("portmap", "cmd") and len(parts) > 1:
        parts = parts[:2]
    elif parts and parts[0] == "platform" and len(parts) > 1 and parts[1] in ("stun", "turn"):
        parts = parts[:2]
    elif parts and parts[0] in ("testing", "fuzz"):
        parts = parts[:1]
    return "/".join(parts) + "/"


def is_code(path):
    return path.endswith((".cc", ".h")) and (path.startswith(ENGINE) or path.split("/", 1)[0] in ("bench", "e2e"))


def files_at(rev):
    if rev is None:
        out = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True, check=True).stdout
        for path in out.splitlines():
            full = os.path.join(ROOT, path)
            if is_code(path) and os.path.isfile(full):
                with open(full, "rb") as f:
                    yield path, f.read().count(b"\n")
        return
    out = subprocess.run(["git", "-C", ROOT, "ls-tree", "-r", "--name-only", rev], capture_output=True, text=True,
                         check=True).stdout
    for path in out.splitlines():
        if is_code(path):
            data = subprocess.run(["git", "-C", ROOT, "show", f"{rev}:{path}"], capture_output=True,
                                  check=True).stdout
            yield path, data.count(b"\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rev", help="a commit to read instead of the working tree")
    args = parser.parse_args(argv)

    table = collections.defaultdict(lambda: collections.Counter())
    for path, lines in files_at(args.rev):
        table[folder_of(path)][kind_of(path)] += lines
    total = collections.Counter()
    for counts in table.values():
        total.update(counts)

    width = max([len(f) for f in table] + [len("folder")])
    print(f"{'folder':<{width}} " + " ".join(f"{k:>12}" for k in KINDS))
    for folder in sorted(table):
        print(f"{folder:<{width}} " + " ".join(f"{table[folder][k] or '':>12}" for k in KINDS))
    print(f"{'total':<{width}} " + " ".join(f"{total[k]:>12}" for k in KINDS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
