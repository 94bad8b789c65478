#!/usr/bin/env python3
"""Checks that the engine's dependencies point downward only, and prints,
per library, the headers it includes from outside itself.

    scripts/check_layers.py

The layers come from the build files: the production folders in the order
the top-level CMakeLists.txt lists them (ENGINE_FOLDERS), each folder's
library and what it links (target_link_libraries). A file may include
headers of its own folder and of the libraries its folder's library links,
directly or through others; nothing else. Besides:
- a library links only libraries of folders listed before its own;
- a unit test in a production folder may also include testing/;
- testing/ may include any production folder, and no production file may
  include testing/, e2e/, bench/ or fuzz/.
Exits with status 1 and names each offending include when a rule is broken.
"""
import collections
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.path.join(ROOT, "native", "direct-engine")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TESTING = "testing"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def engine_folders():
    text = read(os.path.join(ROOT, "CMakeLists.txt"))
    m = re.search(r"set\(ENGINE_FOLDERS\s+([^)]*)\)", text)
    if not m:
        sys.exit("check_layers: no set(ENGINE_FOLDERS ...) in CMakeLists.txt")
    return m.group(1).split()


def strip_comments(cmake):
    return "\n".join(line.split("#", 1)[0] for line in cmake.splitlines())


def libraries_of(folder):
    """{library: [linked orbelune_ libraries]} defined in folder/CMakeLists.txt."""
    text = strip_comments(read(os.path.join(ENGINE, folder, "CMakeLists.txt")))
    libs = {name: [] for name in re.findall(r"add_library\((\w+)", text)}
    for name, args in re.findall(r"target_link_libraries\((\w+)([^)]*)\)", text):
        if name in libs:
            libs[name] += [a for a in args.split() if a.startswith("orbelune_")]
    return libs


def owner_folder(include, folders):
    """The folder an include path belongs to: the longest listed prefix."""
    best = None
    for f in folders:
        if include.startswith(f + "/") and (best is None or len(f) > len(best)):
            best = f
    return best


def main():
    folders = engine_folders()
    problems = []

    # Libraries, where they live, and what each links.
    folder_of_lib = {}
    links = {}
    for f in folders:
        for lib, linked in libraries_of(f).items():
            folder_of_lib[lib] = f
            links[lib] = linked
    for lib, linked in links.items():
        for dep in linked:
            if dep not in folder_of_lib:
                problems.append(f"{lib} links {dep}, which no production folder defines")
            elif folders.index(folder_of_lib[dep]) > folders.index(folder_of_lib[lib]):
                problems.append(f"{lib} ({folder_of_lib[lib]}) links {dep} ({folder_of_lib[dep]}), listed after it")

    def closure(folder):
        seen, todo = set(), [lib for lib, f in folder_of_lib.items() if f == folder]
        while todo:
            lib = todo.pop()
            for dep in links.get(lib, []):
                if dep in folder_of_lib and dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        return {folder_of_lib[d] for d in seen} - {folder}

    # Includes of every file of the production folders and of testing/.
    known = folders + [TESTING, "fuzz"]
    table = collections.OrderedDict()
    for f in folders + [TESTING]:
        allowed = closure(f) if f != TESTING else set(folders)
        base = os.path.join(ENGINE, f)
        outside = collections.defaultdict(set)
        for name in sorted(os.listdir(base)):
            if not name.endswith((".h", ".cc")):
                continue
            is_test = name.endswith("_test.cc")
            for inc in INCLUDE.findall(read(os.path.join(base, name))):
                owner = owner_folder(inc, known)
                if owner is None or owner == f:
                    continue
                if owner == TESTING and is_test:
                    continue
                if not is_test:
                    outside[owner].add(inc)
                if owner not in allowed:
                    problems.append(f"{f}/{name} includes {inc}: {owner} is not below {f}")
        table[f] = (sorted(allowed, key=folders.index), outside)

    print("Headers each library includes from outside itself (production files; unit tests may add testing/):")
    for f, (allowed, outside) in table.items():
        print(f"\n{f}  (links: {', '.join(allowed) if allowed else 'nothing of ours'})")
        if not outside:
            print("    nothing")
        for owner in sorted(outside, key=lambda o: known.index(o)):
            heads = sorted(outside[owner])
            print(f"    {owner:<26} {len(heads):>3}  " + " ".join(os.path.basename(h) for h in heads))

    print()
    if problems:
        for p in problems:
            print("upward:", p)
        return 1
    print("no arrow runs upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
