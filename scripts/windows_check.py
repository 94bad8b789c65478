#!/usr/bin/env python3
"""Checks the Windows engine of build-windows/ (scripts/build.sh windows) and
prints its figures.

  - the checksum file matches, the file is a PE executable for x86-64, and it
    imports no DLL but Windows' own (no C++ runtime, winpthread or library
    DLL beside it);
  - under Wine (a command given, say the test stage's scripts/wine-engine.sh
    wrapper), the hello is acknowledged with the build's version and a
    status request answered, exactly as the Linux release check asks.

Figures: the executable's size beside the Linux x64 engine's, and start to
acknowledgement under Wine beside the native Linux engine, the two started
in turn in the same run (median of --runs each).

    scripts/windows_check.py --wine COMMAND... [--native build/bin/orbelune-direct] [--runs N]
"""

import argparse
import hashlib
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import release_check  # noqa: E402

NAME = "orbelune-direct-win32-x64.exe"
# DLLs that come with the C runtime of mingw-w64 or the libraries when they
# are linked dynamically; none may be needed.
NOT_SYSTEM = re.compile(r"^(lib.*|zlib.*)\.dll$", re.IGNORECASE)


def check_file(path):
    with open(path + ".sha256") as f:
        want, listed = f.read().split()
    with open(path, "rb") as f:
        got = hashlib.sha256(f.read()).hexdigest()
    if (want, listed) != (got, NAME):
        raise release_check.CheckError(f"{NAME}.sha256 says {want} {listed}, the file is {got}")
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True,
                          check=True).stdout
    if "file format pei-x86-64" not in dump:
        raise release_check.CheckError(f"{NAME} is not a PE executable for x86-64")
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dump)), key=str.lower)
    foreign = [d for d in dlls if NOT_SYSTEM.match(d)]
    if foreign:
        raise release_check.CheckError(f"{NAME} needs DLLs beside it: {', '.join(foreign)}")
    return os.path.getsize(path), dlls


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wine", nargs="+", required=True, metavar="COMMAND",
                        help="the words that run the Windows engine under Wine")
    parser.add_argument("--native", default=os.path.join(ROOT, "build", "bin", "orbelune-direct"),
                        help="the Linux engine measured beside it")
    parser.add_argument("--runs", type=int, default=9, help="starts measured per engine")
    args = parser.parse_args(argv)

    exe = os.path.join(ROOT, "build-windows", NAME)
    with open(os.path.join(ROOT, "build-windows", "VERSION")) as f:
        version = f.read().strip()
    try:
        size, dlls = check_file(exe)
        wine, native = [], []
        # In turn, so that both see the same load on the machine.
        for _ in range(args.runs):
            wine.append(release_check.hello(args.wine, version)[0])
            native.append(release_check.hello([args.native], version)[0])
    except (release_check.CheckError, OSError, subprocess.CalledProcessError) as err:
        print(f"windows check failed: {err}")
        return 1

    print(f"windows {version}: {NAME} {size} bytes ({size / 1048576:.2f} MiB), static, stripped; "
          f"imports {', '.join(dlls)}")
    linux = os.path.join(ROOT, "build-release", f"orbelune-direct-{version}-linux-x64")
    if os.path.exists(linux):
        print(f"  beside linux-x64 release: {os.path.getsize(linux)} bytes")
    w, n = statistics.median(wine), statistics.median(native)
    print(f"start to acknowledgement, median of {args.runs}, started in turn:")
    print(f"  windows engine under Wine (server running): {w:8.1f} ms  (min {min(wine):.1f}, max {max(wine):.1f})")
    print(f"  linux engine, native ({os.path.relpath(args.native, ROOT)}): {n:8.1f} ms  "
          f"(min {min(native):.1f}, max {max(native):.1f})")
    print(f"  ratio Wine / native: {w / n:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
