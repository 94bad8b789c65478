#!/usr/bin/env python3
"""Skew table: how fast both engines connect when one descriptor comes late.

Two real signalling paths are never equally fast: one side's descriptor can
reach the peer well after the other's has arrived. The side that got its
peer's descriptor first probes alone until the later one arrives; what
counts is how soon after that later descriptor each side says "connected".

In one cone/cone NAT lab (no gateways) this runs two engines through
direct_host.py several times for each hold-back D and each order: "a held"
holds a's signals back from b by D ms (b gets the later descriptor), "b held"
the other way round. For every row it prints, as min-max over the attempts:

  later side    how long after the descriptor it was handed (the later one)
                the later side said "connected"
  earlier side  how long after that later descriptor the earlier side said
                "connected", and how long it waited after its own descriptor

Figures only: nothing here passes or fails on time. Exit status 1 when an
attempt did not connect on both sides, 77 when the machine cannot build the
lab (not root, tools missing).

    scripts/skew.py                                   # as root; D = 0, 50, 500, 2000 ms, 3 attempts
    scripts/skew.py --delays 0,500 --repeat 5 --engine /tmp/engine-base
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ beside the scripts

import direct_host  # noqa: E402
import natlab  # noqa: E402

SKIP_STATUS = 77
DEFAULT_DELAYS_MS = (0, 50, 500, 2000)
# Goal once the later side's descriptor triggers checks at once: both sides
# connected within this long after the later descriptor. Printed, not judged.
GOAL_MS = 200


class Attempt:
    """One run of two engines with one side's signals held back."""

    def __init__(self, result):
        self.result = result
        self.later = self.earlier = None
        sides = result.sides
        if result.connected() and all(s.t_remote is not None for s in sides.values()):
            self.later, self.earlier = sorted(sides.values(), key=lambda s: s.t_remote, reverse=True)

    def ok(self):
        return self.later is not None

    def later_ms(self):
        """The later side: from the descriptor it was handed to "connected"."""
        return ms(self.later.t_connected - self.later.t_remote)

    def earlier_after_later_ms(self):
        """The earlier side: from the later descriptor to its own "connected"."""
        return ms(self.earlier.t_connected - self.later.t_remote)

    def earlier_wait_ms(self):
        """The earlier side: from its own descriptor to "connected"."""
        return ms(self.earlier.t_connected - self.earlier.t_remote)

    def failure(self):
        r = self.result
        if r.error:
            return f"host: {r.error}"
        return ", ".join(f"{s.side} {s.status}" + (f" ({s.reason})" if s.reason else "")
                         for s in r.sides.values() if s.status != direct_host.Status.CONNECTED) or "no timing"


def ms(seconds):
    return int(round(seconds * 1000))


def span(values):
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return f"{lo:,}" if lo == hi else f"{lo:,}-{hi:,}"


class Row:
    def __init__(self, delay_ms, held):
        self.delay_ms = delay_ms
        self.held = held  # the side whose signals reach the other late
        self.attempts = []

    def signal_delay(self):
        # Host.signal_delay names the side that receives late.
        return {direct_host.OTHER[self.held]: self.delay_ms / 1000} if self.delay_ms else None

    def cells(self):
        done = [a for a in self.attempts if a.ok()]
        later = [a.later_ms() for a in done]
        after = [a.earlier_after_later_ms() for a in done]
        both = [max(x, y) for x, y in zip(later, after)]
        return {
            "delay": f"{self.delay_ms:,}",
            "held": f"{self.held} held",
            "connected": f"{len(done)}/{len(self.attempts)}",
            "later": span(later),
            "after": span(after),
            "wait": span([a.earlier_wait_ms() for a in done]),
            "goal": (f"{sum(1 for b in both if b <= GOAL_MS)}/{len(self.attempts)}" if self.attempts else "-"),
        }


COLUMNS = [
    ("delay", "D (ms)"),
    ("held", "order"),
    ("connected", "connected"),
    ("later", "later side: after its descriptor"),
    ("after", "earlier side: after the later descriptor"),
    ("wait", "earlier side: after its own descriptor"),
    ("goal", f"both within {GOAL_MS} ms"),
]


def table(rows):
    cells = [r.cells() for r in rows]
    widths = {k: max(len(title), *(len(c[k]) for c in cells)) for k, title in COLUMNS}
    out = ["  ".join(title.ljust(widths[k]) for k, title in COLUMNS),
           "  ".join("-" * widths[k] for k, _ in COLUMNS)]
    for c in cells:
        out.append("  ".join(c[k].rjust(widths[k]) if k != "held" else c[k].ljust(widths[k]) for k, _ in COLUMNS))
    return "\n".join(out)


def parse_delays(text):
    try:
        delays = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        sys.exit(f"skew: --delays takes milliseconds separated by commas, got {text!r}")
    if not delays or any(d < 0 for d in delays):
        sys.exit(f"skew: --delays takes milliseconds of 0 or more, got {text!r}")
    return delays


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.environ.get("ORBELUNE_ENGINE", direct_host.DEFAULT_ENGINE))
    parser.add_argument("--delays", default=",".join(str(d) for d in DEFAULT_DELAYS_MS),
                        help="hold-backs in ms, comma-separated (default %(default)s)")
    parser.add_argument("--repeat", type=int, default=3, help="attempts per row (default %(default)s)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per attempt (default %(default)s)")
    parser.add_argument("--quiet", action="store_true", help="print only the table")
    args = parser.parse_args(argv)
    if args.repeat < 1:
        sys.exit("skew: --repeat must be 1 or more")
    delays = parse_delays(args.delays)

    why = natlab.unavailable()
    if why:
        print(f"skew: skipped: {why}")
        return SKIP_STATUS
    if not os.access(args.engine, os.X_OK):
        print(f"skew: {args.engine} is not built (scripts/build.sh normal orbelune-direct)", file=sys.stderr)
        return 1
    log = (lambda text: None) if args.quiet else (lambda text: print(text, flush=True))
    rows = [Row(d, held) for d in delays for held in ("a", "b")]
    t0 = time.monotonic()
    try:
        lab = natlab.Lab.up(a="cone", b="cone")
    except natlab.LabError as err:
        print(f"skew: the lab did not come up: {err}", file=sys.stderr)
        return 1
    try:
        try:
            lab.check(report=lambda line: log(f"lab ok: {line}"))
        except natlab.LabError as err:
            print(f"skew: lab self-check failed: {err}", file=sys.stderr)
            return 1
        for row in rows:
            for i in range(args.repeat):
                host = direct_host.Host(lab, args.engine, signal_delay=row.signal_delay())
                attempt = Attempt(host.run(timeout=args.timeout))
                host.close()
                row.attempts.append(attempt)
                if attempt.ok():
                    log(f"D {row.delay_ms} ms, {row.held} held, attempt {i + 1}: later side {attempt.later.side} "
                        f"{attempt.later_ms()} ms after its descriptor; earlier side {attempt.earlier.side} "
                        f"{attempt.earlier_after_later_ms()} ms after the later descriptor "
                        f"({attempt.earlier_wait_ms()} ms after its own)")
                else:
                    log(f"D {row.delay_ms} ms, {row.held} held, attempt {i + 1}: not connected: {attempt.failure()}")
    finally:
        lab.down()
    print()
    print(f"skew table: cone/cone lab, no gateway; {args.repeat} attempts a row, min-max in ms; "
          f"engine {args.engine}")
    print(table(rows))
    print(f"\n{len(rows) * args.repeat} attempts in {int(time.monotonic() - t0)} s")
    failed = sum(1 for r in rows for a in r.attempts if not a.ok())
    if failed:
        print(f"skew: {failed} attempt(s) did not connect on both sides", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
