#!/usr/bin/env python3
"""Start to descriptor beside the gateway, this build's engine against a
baseline engine, in the NAT lab (scripts/natlab.py).

One engine runs on lab host a; the host says hello, starts one session
(asking the lab's two STUN servers) and times the start command to the
"native-direct-signal-v1" event that publishes the descriptor. Router a is
a sequential symmetric NAT (so that a gateway's mapping is a candidate of
its own, not the port STUN saw) and runs no gateway, a gateway of every
kind (PCP is tried first), or a UPnP-only one, and the session starts 2.5 s after the hello (the engine
has had time to learn its gateway) or right after it (the session waits
for what is left of the learning). A fresh engine for every run, the two
engines in turn; figures are medians with the range.

    scripts/gateway_timing.py --baseline OTHER_BUILD/bin/orbelune-direct [--engine PATH] [--runs N]

The baseline is an engine built from an earlier commit in a folder of its
own, e.g. `git worktree add /tmp/base HEAD~1` and a build there. Needs root;
exits 77 when the lab cannot be built here.
"""

import argparse
import os
import queue
import secrets
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import direct_host  # noqa: E402
import natlab  # noqa: E402
from direct_host import Member, MessageType, State  # noqa: E402

# (label, router a's gateway)
GATEWAYS = [("no gateway", False), ("PCP gateway", "all"), ("UPnP-only gateway", "upnp")]
# (label, seconds between the acknowledgement and the start)
STARTS = [("2.5 s after the hello", 2.5), ("right after the hello", 0.0)]
# What a session started after the engine had time to learn may take.
TARGET_MS = 300
EVENT_WAIT = 20  # seconds for any one event


class RunError(Exception):
    pass


def next_event(events, engine, deadline, waiting_for):
    try:
        _, t, event = events.get(timeout=max(deadline - time.monotonic(), 0.001))
    except queue.Empty:
        raise RunError(f"no {waiting_for} in {EVENT_WAIT} s") from None
    if event is None or "unparsable" in event:
        raise RunError(f"the engine stopped or wrote {event} while waiting for {waiting_for}")
    if event.get(Member.TOKEN) != engine.token:
        raise RunError(f"an event without the token: {event}")
    return t, event


def one_run(lab, program, delay):
    """(milliseconds from the start command to the published descriptor,
    the mapping protocol of its port-map candidate or None)."""
    events = queue.Queue()
    engine = direct_host.Engine("a", program, lab.exec_argv("ha", []), events)
    try:
        engine.send({Member.V: 1, Member.TYPE: MessageType.HELLO, Member.TOKEN: engine.token,
                     Member.PLATFORM: "desktop", Member.ENGINE: direct_host.ENGINE_NAME,
                     Member.POLICY: direct_host.POLICY})
        _, ack = next_event(events, engine, time.monotonic() + EVENT_WAIT, "acknowledgement")
        if ack.get(Member.TYPE) != MessageType.HELLO_ACK:
            raise RunError(f"the hello was answered with {ack}")
        if delay:
            time.sleep(delay)
        t0 = engine.send({
            Member.V: 1, Member.TYPE: MessageType.START, Member.STATE: State.DESCRIPTOR,
            Member.FROM: "peer-a", Member.TO: "peer-b", Member.FROM_INCARNATION_ID: "inc-" + secrets.token_hex(8),
            Member.TO_INCARNATION_ID: "inc-" + secrets.token_hex(8),
            Member.ATTEMPT_TOKEN: "attempt-" + secrets.token_hex(8), Member.GENERATION: 1,
            Member.EXPIRES_AT: direct_host.now_ms() + 60_000, Member.EVENT_ID: "event-" + secrets.token_hex(8),
            Member.CAPABILITY: secrets.token_urlsafe(32), Member.STUN_URLS: lab.stun_urls()})
        deadline = time.monotonic() + EVENT_WAIT
        while True:
            t, event = next_event(events, engine, deadline, "descriptor")
            if event.get(Member.TYPE) == MessageType.SIGNAL:
                break
        endpoints = event[Member.SIGNAL].get(Member.ENDPOINTS, [])
        mapped = [e.get(Member.MAPPING_PROTOCOL) for e in endpoints if e[Member.TYPE] == "port-map"]
        return (t - t0) * 1000, (mapped[0] if mapped else None)
    finally:
        problem = engine.close()
        if problem:
            raise RunError(f"engine: {problem}")


def summary(values):
    if not values:
        return "-"
    return f"{statistics.median(values):6.0f} ms ({min(values):.0f}-{max(values):.0f})"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=direct_host.DEFAULT_ENGINE, help="this build's engine")
    parser.add_argument("--baseline", required=True, help="the engine of an earlier commit")
    parser.add_argument("--runs", type=int, default=5, help="runs per engine and row (default 5)")
    args = parser.parse_args(argv)
    for path in (args.engine, args.baseline):
        if not os.access(path, os.X_OK):
            print(f"gateway_timing: {path} is not an executable", file=sys.stderr)
            return 1
    why = natlab.unavailable()
    if why:
        print(f"gateway_timing: {why}", file=sys.stderr)
        return 77

    engines = [("before", args.baseline), ("after", args.engine)]
    rows = []
    for gw_label, gateway in GATEWAYS:
        lab = natlab.Lab.up(a="symmetric-sequential", b="cone", gateway_a=gateway)
        try:
            for start_label, delay in STARTS:
                times = {name: [] for name, _ in engines}
                mapped = {name: set() for name, _ in engines}
                for _ in range(args.runs):
                    for name, program in engines:
                        ms, protocol = one_run(lab, program, delay)
                        times[name].append(ms)
                        mapped[name].add(protocol or "-")
                rows.append((gw_label, start_label, delay, times, mapped))
                print(f"  {gw_label}, session {start_label}: before {summary(times['before'])}, "
                      f"after {summary(times['after'])}", file=sys.stderr, flush=True)
        finally:
            lab.down()

    print(f"start -> descriptor, median of {args.runs} runs (range), one fresh engine per run")
    print(f"  before: {args.baseline}")
    print(f"  after:  {args.engine}")
    print(f"{'router a':<18} {'session started':<23} {'before':>22} {'after':>22} {'after/before':>12}  port-map")
    missed = []
    for gw_label, start_label, delay, times, mapped in rows:
        before, after = statistics.median(times["before"]), statistics.median(times["after"])
        ratio = after / before if before > 0 else float("nan")
        protocols = f"{'/'.join(sorted(mapped['before']))} -> {'/'.join(sorted(mapped['after']))}"
        print(f"{gw_label:<18} {start_label:<23} {summary(times['before']):>22} {summary(times['after']):>22} "
              f"{ratio:>12.2f}  {protocols}")
        if delay and after > TARGET_MS:
            missed.append(f"{gw_label}, {start_label}: {after:.0f} ms")
    print(f"target for sessions started 2.5 s after the hello: at most {TARGET_MS} ms: "
          + ("met" if not missed else "missed (" + "; ".join(missed) + ")"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RunError, natlab.LabError, direct_host.HostError) as err:
        print(f"gateway_timing: {err}", file=sys.stderr)
        sys.exit(1)
