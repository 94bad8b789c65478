#!/usr/bin/env python3
"""Checks the release executables of build-release/ (scripts/build.sh release)
and prints their figures.

For each architecture built:
  - the checksum file matches, the ELF is for that machine, its size is
    within the budget, it needs no shared library but the C library's, and
    the newest glibc symbol version it needs (the oldest glibc it runs on);
  - in a root file system that holds nothing but the executable and the C
    library (and, for arm64, the user-mode emulator that runs it), the hello
    is acknowledged with the build's version and a status request answered;
  - from that root file system, inside a NAT lab that this script builds
    (scripts/natlab.py: network namespaces of its own), two engines connect.

Figures: sizes and dependencies, start to acknowledgement (median of
--runs starts) and resident memory after the hello, the release build
beside the normal one (--normal) and, for the record, arm64 under emulation.

    scripts/release_check.py [--arch x64 arm64] [--normal build/bin/orbelune-direct]
                             [--runs N] [--no-connect]
    scripts/release_check.py --names EXECUTABLE...

--names measures how each x64 executable (say the release one and a fully
static link of it) resolves STUN host names from a bare root file system in
the NAT lab: one name from the root's /etc/hosts, one only from a DNS server
on the lab's internet; a session's published descriptor has a server-
reflexive candidate exactly when the name resolved.

Needs root (chroot, network namespaces); exits 77 when the machine cannot
run it.
"""

import argparse
import atexit
import hashlib
import json
import os
import re
import secrets
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import direct_host  # noqa: E402
import natlab  # noqa: E402

SKIP_STATUS = 77
SIZE_BUDGET = 3 * 1024 * 1024 // 2  # 1.5 MiB
GATE_ENV = {"ORBELUNE_DIRECT_ONLY": "1", "ORBELUNE_NO_RELAY": "1", "ORBELUNE_CONTROL_TRANSPORT": "stdio",
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}
# The shared objects of the C library (glibc's libc, libm and the loader).
C_LIBRARY = re.compile(r"^(libc\.so\.6|libm\.so\.6|ld-linux[-\w.]*\.so\.\d)$")
EMULATOR = "/usr/bin/qemu-aarch64-static"
ARCHES = {
    # ELF machine, where the machine's C library lives, the emulator to run it
    "x64": {"machine": "Advanced Micro Devices X86-64", "libdirs": ["/lib/x86_64-linux-gnu", "/lib64"],
            "multiarch": "x86_64-linux-gnu", "emulator": None},
    "arm64": {"machine": "AArch64", "libdirs": ["/usr/aarch64-linux-gnu/lib"],
              "multiarch": "aarch64-linux-gnu", "emulator": EMULATOR},
}
HELLO_WAIT = 30.0  # seconds; emulation on a loaded machine is slow


class CheckError(Exception):
    pass


def readelf(args, path):
    return subprocess.run(["readelf", *args, path], capture_output=True, text=True, check=True).stdout


def elf_facts(path):
    """Machine, needed libraries, interpreter and the glibc versions needed."""
    header = readelf(["-h"], path)
    machine = re.search(r"Machine:\s+(.+)", header).group(1).strip()
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", readelf(["-d"], path))
    interp = re.search(r"Requesting program interpreter: (.+?)\]", readelf(["-l"], path))
    versions = set(re.findall(r"Name: GLIBC_([\d.]+)", readelf(["-V", "--wide"], path)))
    newest = max(versions, key=lambda v: tuple(int(x) for x in v.split(".")), default=None)
    return {"machine": machine, "needed": needed, "interp": interp.group(1) if interp else None, "glibc": newest}


def version_of_build():
    with open(os.path.join(ROOT, "build-release", "VERSION")) as f:
        return f.read().strip()


def check_files(arch, version):
    name = f"orbelune-direct-{version}-linux-{arch}"
    path = os.path.join(ROOT, "build-release", name)
    with open(path + ".sha256") as f:
        want, listed = f.read().split()
    with open(path, "rb") as f:
        got = hashlib.sha256(f.read()).hexdigest()
    if (want, listed) != (got, name):
        raise CheckError(f"{name}.sha256 says {want} {listed}, the file is {got}")
    facts = elf_facts(path)
    if facts["machine"] != ARCHES[arch]["machine"]:
        raise CheckError(f"{name} is built for {facts['machine']}")
    other = [lib for lib in facts["needed"] if not C_LIBRARY.match(lib)]
    if other:
        raise CheckError(f"{name} needs shared libraries beside the C library: {', '.join(other)}")
    size = os.path.getsize(path)
    if size > SIZE_BUDGET:
        raise CheckError(f"{name} is {size} bytes, over the budget of {SIZE_BUDGET}")
    return path, size, facts


def make_root(arch, exe, facts, into):
    """A root file system with the executable at /orbelune-direct, the
    shared objects it names (found in the machine's C library of that
    architecture) and, under emulation, the emulator. Returns the command
    that runs the engine from inside it."""
    layout = ARCHES[arch]
    shutil.copy2(exe, os.path.join(into, "orbelune-direct"))
    wanted = list(facts["needed"]) + ([facts["interp"]] if facts["interp"] else [])
    for lib in wanted:
        base = os.path.basename(lib)
        source = next((os.path.join(d, base) for d in layout["libdirs"] if os.path.exists(os.path.join(d, base))), None)
        if source is None:
            raise CheckError(f"{base} of {arch} not found in {', '.join(layout['libdirs'])}")
        # The interpreter where the executable names it; libraries where the
        # loader looks without a cache: /lib/<multiarch>.
        target = lib if lib.startswith("/") else f"/lib/{layout['multiarch']}/{base}"
        os.makedirs(os.path.dirname(into + target), exist_ok=True)
        shutil.copy2(os.path.realpath(source), into + target)
    command = [shutil.which("chroot") or "/usr/sbin/chroot", into]
    if layout["emulator"]:
        shutil.copy2(layout["emulator"], os.path.join(into, "emulator"))
        command.append("/emulator")
    return command + ["/orbelune-direct"]


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    except (OSError, AttributeError):
        return None


def read_line(proc, deadline):
    """One line of standard output, or None at its end; CheckError when the
    deadline passes first."""
    line = b""
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise CheckError(f"no answer within {HELLO_WAIT} s")
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        line += chunk
    return line.decode()


_isolated = None


def isolated(command):
    """command, run in a network namespace of this script's own that holds
    only loopback: the engine looks for a gateway once it has acknowledged
    the hello, and none may be asked on the machine's own network. Named, so
    that a Windows engine under Wine gets a server of that namespace's own
    (scripts/wine-engine.sh). Made at the first call, removed at exit."""
    global _isolated
    if _isolated is None:
        name = f"orbelune-check-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", name], check=True)
        atexit.register(natlab.down_namespace, name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        _isolated = name
    return ["ip", "netns", "exec", _isolated] + list(command)


def hello(command, version):
    """Starts the engine (in a namespace of its own, see isolated), says
    hello, asks for the status and closes its input. Returns (milliseconds
    from start to acknowledgement, resident KiB after the hello)."""
    token = secrets.token_urlsafe(32)
    t0 = time.monotonic()
    proc = subprocess.Popen(isolated(command), env=dict(GATE_ENV), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        proc.stdin.write(json.dumps({"v": 1, "type": "direct-shell-hello-v1", "token": token, "platform": "desktop",
                                     "engine": "orbelune-native-direct", "policy": "direct-only"}).encode() + b"\n")
        proc.stdin.flush()
        deadline = time.monotonic() + HELLO_WAIT
        ack = read_line(proc, deadline)
        ms = (time.monotonic() - t0) * 1000
        rss = rss_kib(proc.pid)
        want = {"engine": "orbelune-native-direct", "policy": "direct-only", "token": token,
                "type": "direct-shell-hello-ack-v1", "v": 1, "version": version}
        if ack is None or json.loads(ack) != want:
            raise CheckError(f"the hello was answered with {ack!r}")
        proc.stdin.write(json.dumps({"v": 1, "type": "native-direct-status-request-v1", "token": token}).encode() + b"\n")
        proc.stdin.flush()
        status = read_line(proc, deadline)
        if status is None or json.loads(status).get("status") != "attested":
            raise CheckError(f"the status request was answered with {status!r}")
        proc.stdin.close()
        rest = proc.stdout.read()
        err = proc.stderr.read()
        code = proc.wait(timeout=HELLO_WAIT)
        if code != 0 or rest or err:
            raise CheckError(f"after its input closed: exit status {code}, output {rest!r}, standard error {err!r}")
        return ms, rss
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def connect(command):
    """Two engines started by command, each in its lab host, connect."""
    lab = natlab.Lab.up(a="cone", b="cone")
    try:
        host = direct_host.Host(lab, command)
        result = host.run(timeout=90)
        host.close()
        if result.error:
            raise CheckError(f"two engines: {result.error}")
        for side, s in result.sides.items():
            if s.status != "connected":
                raise CheckError(f"two engines: side {side} ended {s.status} ({s.reason})")
            if s.exit_problem:
                raise CheckError(f"two engines: engine {side} {s.exit_problem}")
        return result.connect_ms()
    finally:
        lab.down()


# A DNS server for the lab's internet: answers A queries for one name with
# one address (RFC 1035 section 4.1), refuses every other name (NXDOMAIN).
DNS_SERVER = r"""
import socket, struct, sys
address, name, answer = sys.argv[1], sys.argv[2].lower(), socket.inet_aton(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(512)
    if len(q) < 12:
        continue
    labels, i = [], 12
    while i < len(q) and q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode(errors="replace")); i += 1 + q[i]
    question = q[12:i + 5]
    qtype = struct.unpack("!H", q[i + 1:i + 3])[0] if i + 3 <= len(q) else 0
    found = ".".join(labels).lower() == name
    records = 1 if found and qtype == 1 else 0
    flags = 0x8180 if found else 0x8183
    reply = q[:2] + struct.pack("!HHHHH", flags, 1, records, 0, 0) + question
    if records:
        reply += struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + answer
    s.sendto(reply, peer)
"""
FILES_NAME = "stun-files.lab.test"
DNS_NAME = "stun-dns.lab.test"


def published(command, lab, stun_url):
    """Starts one engine in lab host a with one STUN URL; returns the types
    of the candidates it publishes."""
    token = secrets.token_urlsafe(32)
    proc = subprocess.Popen(lab.exec_argv("ha", command), env=dict(GATE_ENV), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def send(message):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
            proc.stdin.flush()
        send({"v": 1, "type": "direct-shell-hello-v1", "token": token, "platform": "desktop",
              "engine": "orbelune-native-direct", "policy": "direct-only"})
        deadline = time.monotonic() + HELLO_WAIT
        read_line(proc, deadline)
        send({"v": 1, "type": "native-direct-start-v1", "token": token, "state": "descriptor", "from": "peer-a",
              "to": "peer-b", "fromIncarnationId": "inc-a", "toIncarnationId": "inc-b", "attemptToken": "attempt-a",
              "generation": 1, "expiresAt": int(time.time() * 1000) + 60_000, "eventId": "event-a",
              "capability": secrets.token_urlsafe(32), "stunUrls": [stun_url]})
        while True:
            line = read_line(proc, deadline)
            if line is None:
                raise CheckError(f"the engine ended before it published its descriptor: {proc.stderr.read()!r}")
            event = json.loads(line)
            if event.get("type") == "native-direct-signal-v1":
                return sorted({e["type"] for e in event["signal"].get("endpoints", [])})
    finally:
        proc.kill()
        proc.wait()


def names(executables):
    lab = natlab.Lab.up(a="cone", b="cone")
    server = subprocess.Popen(lab.exec_argv("inet", [sys.executable, "-c", DNS_SERVER, natlab.STUN_ADDRESSES[1],
                                                     DNS_NAME, natlab.STUN_ADDRESSES[1]]),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if server.stdout.readline().strip() != b"ready":
            raise CheckError("the lab's DNS server did not start")
        print("STUN host names from a bare root file system in the NAT lab (candidate types published)")
        for exe in executables:
            with tempfile.TemporaryDirectory(prefix="orbelune-root-names-") as root:
                command = make_root("x64", exe, elf_facts(exe), root)
                os.makedirs(os.path.join(root, "etc"))
                with open(os.path.join(root, "etc", "hosts"), "w") as f:
                    f.write(f"{natlab.STUN_ADDRESSES[0]} {FILES_NAME}\n")
                with open(os.path.join(root, "etc", "resolv.conf"), "w") as f:
                    f.write(f"nameserver {natlab.STUN_ADDRESSES[1]}\n")
                facts = elf_facts(exe)
                kind = "needs " + ", ".join(facts["needed"]) if facts["needed"] else "fully static"
                print(f"  {os.path.basename(exe)} ({kind}, {os.path.getsize(exe)} bytes):")
                for label, name in (("/etc/hosts", FILES_NAME), ("DNS", DNS_NAME)):
                    types = published(command, lab, f"stun:{name}:{natlab.STUN_PORT}")
                    print(f"    {label:10} {name}: {'resolved' if 'srflx' in types else 'NOT resolved'} "
                          f"({', '.join(types) or 'no candidates'})")
    finally:
        server.kill()
        server.wait()
        lab.down()
    return 0


def figures(command, runs, version):
    times, rss = [], []
    for _ in range(runs):
        ms, kib = hello(command, version)
        times.append(ms)
        if kib is not None:
            rss.append(kib)
    return statistics.median(times), (statistics.median(rss) if rss else None)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", nargs="+", choices=sorted(ARCHES), default=None,
                        help="architectures to check (default: those built)")
    parser.add_argument("--normal", default=os.path.join(ROOT, "build", "bin", "orbelune-direct"),
                        help="the normal build's executable, measured beside the release one")
    parser.add_argument("--runs", type=int, default=9, help="starts measured per executable")
    parser.add_argument("--no-connect", action="store_true", help="skip the two-engine connection")
    parser.add_argument("--files-only", nargs="+", choices=sorted(ARCHES), default=[],
                        help="architectures whose executable is checked but not run (no emulator here)")
    parser.add_argument("--names", nargs="+", metavar="EXECUTABLE", help="measure STUN host name resolution")
    args = parser.parse_args(argv)

    why = natlab.unavailable()
    if why:
        print(f"release check skipped: {why}")
        return SKIP_STATUS
    if args.names:
        return names(args.names)
    version = version_of_build()
    arches = args.arch or [a for a in ARCHES
                           if os.path.exists(os.path.join(ROOT, "build-release", f"orbelune-direct-{version}-linux-{a}"))]
    if not arches:
        print("release check: no release executable in build-release/ (scripts/build.sh release)")
        return 1
    rows, failures = [], []
    for arch in arches + [a for a in args.files_only if a not in arches]:
        if arch in args.files_only:
            try:
                _, size, facts = check_files(arch, version)
                rows.append((arch, size, facts, None, None, None))
                print(f"{arch}: executable checked, not run")
            except (CheckError, OSError) as err:
                failures.append(f"{arch}: {err}")
                print(f"{arch}: FAILED: {err}")
            continue
        with tempfile.TemporaryDirectory(prefix=f"orbelune-root-{arch}-") as root:
            try:
                exe, size, facts = check_files(arch, version)
                command = make_root(arch, exe, facts, root)
                print(f"{arch}: root file system holds {', '.join(sorted(walk(root)))}")
                ms, kib = figures(command, args.runs, version)
                print(f"{arch}: hello acknowledged with version {version} in the root file system")
                connect_ms = None if args.no_connect else connect(command)
                if connect_ms is not None:
                    print(f"{arch}: two engines from the root file system connected in the NAT lab")
                rows.append((arch, size, facts, ms, kib, connect_ms))
            except (CheckError, natlab.LabError, subprocess.CalledProcessError, OSError) as err:
                failures.append(f"{arch}: {err}")
                print(f"{arch}: FAILED: {err}")

    print()
    print(f"release {version}: executable, size, dynamic dependencies, newest glibc symbol version needed")
    for arch, size, facts, _, _, _ in rows:
        print(f"  linux-{arch:6} {size:>9} bytes ({size / 1048576:.2f} MiB)  needs {', '.join(facts['needed']) or 'nothing'}"
              f"  interpreter {facts['interp'] or 'none'}  glibc {facts['glibc'] or '-'}")
    print(f"start to acknowledgement (median of {args.runs}) and resident memory after the hello")
    for arch, _, _, ms, kib, connect_ms in rows:
        if ms is None:
            print(f"  release {arch:6} not run here")
            continue
        emulated = " under emulation, the emulator's memory included" if ARCHES[arch]["emulator"] else ""
        print(f"  release {arch:6} in its root file system{emulated}: {ms:.1f} ms, {kib} KiB"
              + (f"; two engines connected {connect_ms} ms after the remote descriptors" if connect_ms is not None else ""))
    if os.path.exists(args.normal) and "x64" in [r[0] for r in rows]:
        exe = os.path.join(ROOT, "build-release", f"orbelune-direct-{version}-linux-x64")
        for label, program in (("release x64", exe), ("normal build", args.normal)):
            ms, kib = figures([program], args.runs, version)
            print(f"  {label:12} in the machine's own root: {ms:.1f} ms, {kib} KiB, {os.path.getsize(program)} bytes")
    if failures:
        print("release check failed: " + "; ".join(failures))
        return 1
    print(f"release check: {len(rows)} executables passed")
    return 0


def walk(root):
    for base, _, files in os.walk(root):
        for name in files:
            yield "/" + os.path.relpath(os.path.join(base, name), root)


if __name__ == "__main__":
    sys.exit(main())
