#!/usr/bin/env python3
"""Two direct engines find a route through two emulated NATs.

Builds a NAT lab (scripts/natlab.py): host a behind a cone NAT, host b behind
a symmetric NAT that hands out ports one after the other, two STUN servers on
the lab's internet. Then plays the host application of both sides
(scripts/direct_host.py): starts one engine per host, relays their
descriptors, and reports the engines' progress: gathering, the descriptor
each publishes with its candidates, probing, and the connection with the
selected pair and the time it took. A TURN client on each host then sends
messages through its own engine's loopback relay to the other side, the
engines are closed and the lab is removed.

Needs root (network namespaces): an engine outside the lab would gather
candidates on this machine's real network and ask its real gateway for a
port mapping. Ends within a minute, with "demo OK" or "demo FAILED" as its
last line and a non-zero exit status on failure.

    scripts/demo.py [--a MODE] [--b MODE] [--gateway]    (modes: see natlab.py)
"""

import argparse
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ beside the scripts

import direct_host  # noqa: E402
import natlab  # noqa: E402

ENGINE = os.environ.get("ORBELUNE_ENGINE", direct_host.DEFAULT_ENGINE)
DEMO_SECONDS = 55  # everything, tear-down included, ends within a minute
TEAR_DOWN_SECONDS = 12


class DemoFailed(Exception):
    pass


def say(text):
    print(text, flush=True)


def on_alarm(signum, frame):
    raise DemoFailed(f"not finished after {DEMO_SECONDS - TEAR_DOWN_SECONDS} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--a", choices=natlab.MODES, default="cone", help="router a's behaviour")
    parser.add_argument("--b", choices=natlab.MODES, default="symmetric-sequential", help="router b's behaviour")
    parser.add_argument("--gateway", action="store_true", help="run a UPnP/NAT-PMP/PCP gateway on each NAT router")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("demo FAILED: the demo needs root: it builds two emulated NATs in network namespaces, and an "
              "engine outside them would talk to this machine's real network and gateway. "
              "Run scripts/demo.sh as root.", file=sys.stderr, flush=True)
        return 1
    if not os.access(ENGINE, os.X_OK):
        print(f"demo FAILED: {ENGINE} is not built (scripts/build.sh normal orbelune-direct)", file=sys.stderr)
        return 1
    why = natlab.unavailable()
    if why:
        print(f"demo FAILED: {why}", file=sys.stderr)
        return 1

    started = time.monotonic()
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(DEMO_SECONDS - TEAR_DOWN_SECONDS)
    lab = host = None
    summary = None
    try:
        gateways = {s: args.gateway and mode != "none" for s, mode in (("a", args.a), ("b", args.b))}
        say(f"lab: building two homes: a behind a {args.a} NAT, b behind a {args.b} NAT"
            + (", each router with a UPnP/NAT-PMP/PCP gateway" if args.gateway else "")
            + "; STUN servers " + ", ".join(natlab.STUN_ADDRESSES))
        lab = natlab.Lab.up(a=args.a, b=args.b, gateway_a=gateways["a"], gateway_b=gateways["b"])
        lab.check(report=lambda line: say(f"lab: checked {line}"))

        def progress(side, text):
            who = "host".ljust(8) if side == "host" else f"engine {side}"
            say(f"{time.monotonic() - started:5.1f}s  {who}: {text}")

        host = direct_host.Host(lab, ENGINE, progress)
        say(f"{time.monotonic() - started:5.1f}s  host    : starting one engine per home, hello, start a session "
            "towards the other side")
        result = host.run(timeout=30)
        if result.error:
            raise DemoFailed(result.error)
        for side, s in result.sides.items():
            if s.status != "connected":
                raise DemoFailed(f"engine {side} is {s.status}: {s.reason}")
        kinds = direct_host.pair_kinds(result)
        for side, other in (("a", "b"), ("b", "a")):
            advertised = result.sides[side].ice["advertisedLocalEndpoint"]
            seen = result.sides[other].ice["selectedRemoteEndpoint"]
            if direct_host.endpoint_key(advertised) != direct_host.endpoint_key(seen):
                say(f"{time.monotonic() - started:5.1f}s  host    : {side}'s relay advertises "
                    f"{direct_host.endpoint_key(advertised)}, but {other}'s engine selected "
                    f"{direct_host.endpoint_key(seen)} for {side}: a WebRTC host readdresses {side}'s relay "
                    f"candidate to that endpoint on {other}'s side")

        say(f"{time.monotonic() - started:5.1f}s  host    : both connected; each side's TURN client allocates on "
            "its own loopback relay and sends to the peer its engine selected")
        relay = host.relay_exchange(duration=8)
        for side in ("a", "b"):
            r = relay[side]
            if r.get("error") or not r.get("received"):
                raise DemoFailed(f"the TURN client of {side} received nothing: {r.get('error') or 'no message'}")
            got = r["received"]
            say(f"{time.monotonic() - started:5.1f}s  relay {side} : relayed address {r['relayed']}, sent "
                f"{r['sent']} to {r['peer']}, received {len(got)} from {got[0]['from']}: "
                f"\"{got[0]['payload']}\" ... \"{got[-1]['payload']}\"")
        summary = (f"a ({args.a}) and b ({args.b}) connected directly in {result.connect_ms()} ms "
                   f"(b reaches a's {kinds[0]}, a reaches b's {kinds[1]}); messages crossed both loopback relays")
    except (DemoFailed, natlab.LabError, direct_host.HostError, OSError) as err:
        summary = None
        failure = str(err)
    finally:
        signal.alarm(0)
        if host is not None:
            host.close()
            for side, s in host.result.sides.items():
                if s.exit_problem and summary is not None:
                    summary, failure = None, f"engine {side} {s.exit_problem}"
            say(f"{time.monotonic() - started:5.1f}s  host    : closed both engines"
                + ("" if summary is None else ": exit status 0, nothing on standard error"))
        if lab is not None:
            try:
                lab.down()
                say(f"{time.monotonic() - started:5.1f}s  lab     : removed")
            except natlab.LabError as err:
                if summary is not None:
                    summary, failure = None, str(err)
    if summary is None:
        print(f"demo FAILED: {failure}", file=sys.stderr, flush=True)
        return 1
    say(f"demo OK: {summary} ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
