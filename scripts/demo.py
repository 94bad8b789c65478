#!/usr/bin/env python3
"""Plays the host's side of one short conversation with the real engine.

Starts build/bin/orbelune-direct with the three gate variables, sends the
hello and a status request, prints the engine's answers, closes standard
input and checks that the engine exits with status 0 and has written nothing
to standard error. Exits non-zero on any failure.
"""

import json
import os
import secrets
import select
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.environ.get("ORBELUNE_ENGINE", os.path.join(ROOT, "build", "bin", "orbelune-direct"))
WAIT_SECONDS = 10


def say(text):
    print(text, flush=True)


def fail(text):
    print(f"demo FAILED: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


def send(proc, message):
    line = json.dumps(message, separators=(",", ":"))
    say(f"host   -> {line}")
    try:
        proc.stdin.write((line + "\n").encode())
        proc.stdin.flush()
    except BrokenPipeError:
        fail("the engine stopped reading its input")


def receive(proc, pending):
    """Returns the next event line as a dict, waiting at most WAIT_SECONDS."""
    deadline = time.monotonic() + WAIT_SECONDS
    while b"\n" not in pending[0]:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("no event from the engine in time")
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                fail("the engine closed its output early")
            pending[0] += chunk
    line, pending[0] = pending[0].split(b"\n", 1)
    say(f"engine <- {line.decode()}")
    return json.loads(line)


def expect(event, want):
    for key, value in want.items():
        if event.get(key) != value:
            fail(f"event member {key!r} is {event.get(key)!r}, expected {value!r}")


def main():
    if not os.access(ENGINE, os.X_OK):
        fail(f"{ENGINE} is not built (scripts/build.sh normal orbelune-direct)")
    token = secrets.token_urlsafe(32)  # 43 characters of A-Z a-z 0-9 _ -
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "ORBELUNE_DIRECT_ONLY": "1",
        "ORBELUNE_NO_RELAY": "1",
        "ORBELUNE_CONTROL_TRANSPORT": "stdio",
    }
    say(f"starting {ENGINE}")
    proc = subprocess.Popen([ENGINE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    pending = [b""]
    try:
        say("1. hello: the host names itself and fixes the control token")
        send(proc, {"v": 1, "type": "direct-shell-hello-v1", "token": token, "platform": "desktop",
                    "engine": "orbelune-native-direct", "policy": "direct-only"})
        ack = receive(proc, pending)
        expect(ack, {"type": "direct-shell-hello-ack-v1", "v": 1, "token": token,
                     "engine": "orbelune-native-direct", "policy": "direct-only", "version": "0.1.0"})
        say(f"   acknowledged: engine {ack['engine']} {ack['version']}, policy {ack['policy']}")

        say("2. status request: the engine attests that it runs")
        send(proc, {"v": 1, "type": "native-direct-status-request-v1", "token": token})
        status = receive(proc, pending)
        expect(status, {"type": "native-direct-status-v1", "v": 1, "token": token,
                        "status": "attested", "reason": None})
        say(f"   status: {status['status']}, reason: {status['reason']}")

        say("3. closing standard input: the engine shuts down")
        try:
            # communicate() closes standard input, then reads both outputs.
            rest, err = proc.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            fail("the engine did not exit after its input closed")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT_SECONDS)
    if pending[0] + rest:
        fail(f"unexpected output after shutdown: {(pending[0] + rest)!r}")
    if err:
        fail(f"the engine wrote to standard error: {err!r}")
    if proc.returncode != 0:
        fail(f"exit status {proc.returncode}")
    say("   exit status 0, nothing on standard error")
    say("demo OK: hello acknowledged, status attested, clean shutdown")


if __name__ == "__main__":
    main()
