#!/usr/bin/env python3
"""The host kit's netcheck against the NAT lab: does it report what the lab built?

Builds labs (scripts/natlab.py) that put a host behind every router
behaviour, with the gateway daemon off and on, runs the kit's netcheck
(orbelune-netcheck --json, host/node/dist/src/netcheck-cli.js) inside each
host's namespace against the lab's two STUN servers, and prints a table of
what the lab built beside what the netcheck reported: the mapping (cone:
endpoint-independent, symmetric-sequential: sequential with step 1,
symmetric-random: random, none: no NAT), the protocol that granted a port
mapping (none without a gateway), and the kind of side a peer would see.
Every row must agree.

    scripts/netcheck_lab.py [--engine PATH]      as root; the kit built (cd host/node && npm run build)

Exit status 0 when every row agrees, 1 when one does not, 77 when the
machine cannot run the lab.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ beside the scripts

import natlab  # noqa: E402

ROOT = os.path.dirname(HERE)
CLI = os.path.join(ROOT, "host", "node", "dist", "src", "netcheck-cli.js")
DEFAULT_ENGINE = os.environ.get("ORBELUNE_ENGINE", os.path.join(ROOT, "build", "bin", "orbelune-direct"))
SKIP_STATUS = 77
RUN_LIMIT = 60  # seconds one netcheck may take; its own bound is about 35 s

# Each lab puts two hosts behind two routers: (a, gateway a, b, gateway b).
# Together they cover every behaviour with its gateway off and on.
# A gateway is False, True (every protocol) or "upnp" (UPnP IGD alone, where
# the lab offers it).
LABS = (
    ("cone", False, "symmetric-sequential", False),
    ("symmetric-random", False, "none", False),
    ("cone", True, "symmetric-sequential", True),
    ("symmetric-random", True, "cone", False),
) + ((("symmetric-sequential", "upnp", "cone", "upnp"),) if "upnp" in getattr(natlab, "GATEWAY_KINDS", ()) else ())
MAPPING = {"cone": "endpoint-independent", "symmetric-sequential": "sequential", "symmetric-random": "random",
           "none": "no-nat"}


def expected(mode, gateway):
    """What the netcheck should report behind a router: mapping, step, the
    gateway protocols that may grant the mapping (none without a gateway),
    and the kind of side."""
    kind = "public" if mode == "none" else "mapped" if gateway else MAPPING[mode]
    protocols = {"upnp-igd"} if gateway == "upnp" else {"pcp", "nat-pmp", "upnp-igd"} if gateway else {None}
    return {"mapping": MAPPING[mode], "step": 1 if mode == "symmetric-sequential" else None,
            "protocols": protocols, "kind": kind}


def run_netcheck(lab, side, engine, out):
    argv = lab.exec_argv(f"h{side}", [shutil.which("node") or "node", CLI, "--json", "--engine", engine] +
                         [arg for url in lab.stun_urls() for arg in ("--stun", url)])
    t0 = time.monotonic()
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        out[side] = {"error": f"no report within {RUN_LIMIT} s"}
        return
    seconds = time.monotonic() - t0
    if done.returncode != 0:
        out[side] = {"error": f"exit {done.returncode}: {done.stderr.strip()[-400:]}"}
        return
    try:
        out[side] = {"report": json.loads(done.stdout), "seconds": seconds}
    except ValueError:
        out[side] = {"error": f"not JSON: {done.stdout[:200]!r}"}


def row(mode, gateway, outcome):
    want = expected(mode, gateway)
    built = {"router": mode, "gateway": "UPnP IGD only" if gateway == "upnp" else "on" if gateway else "off"}
    if "error" in outcome:
        return {**built, "mapping": "-", "gateway_seen": "-", "kind": "-", "verdict": outcome["error"],
                "seconds": "", "agrees": False}
    r = outcome["report"]
    step = r.get("mappingStep")
    mapping = r["mapping"] + (f" (step {step})" if step is not None else "")
    agrees = (r["mapping"] == want["mapping"] and step == want["step"] and
              r["gatewayProtocol"] in want["protocols"] and r["profile"]["kind"] == want["kind"])
    return {**built, "mapping": mapping, "gateway_seen": r["gatewayProtocol"] or "none", "kind": r["profile"]["kind"],
            "verdict": r["verdict"], "seconds": f"{outcome['seconds']:.1f}", "agrees": agrees}


COLUMNS = (("side", "Host"), ("router", "Router built"), ("gateway", "Gateway built"), ("mapping", "Mapping reported"),
           ("gateway_seen", "Gateway reported"), ("kind", "Kind"), ("seconds", "s"), ("agree", "Agrees"),
           ("verdict", "Verdict reported"))


def print_table(rows):
    for r in rows:
        r["agree"] = "yes" if r["agrees"] else "NO"
    widths = {k: max(len(title), *(len(str(r[k])) for r in rows)) for k, title in COLUMNS}
    print("  ".join(title.ljust(widths[k]) for k, title in COLUMNS))
    print("  ".join("-" * widths[k] for k, _ in COLUMNS))
    for r in rows:
        print("  ".join(str(r[k]).ljust(widths[k]) for k, _ in COLUMNS))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=DEFAULT_ENGINE)
    args = parser.parse_args(argv)
    why = natlab.unavailable()
    if why:
        print(f"netcheck_lab: skipped: {why}")
        return SKIP_STATUS
    for path, hint in ((args.engine, "scripts/build.sh normal orbelune-direct"), (CLI, "cd host/node && npm run build")):
        if not os.path.exists(path):
            print(f"netcheck_lab: {path} is missing ({hint})", file=sys.stderr)
            return 1
    t0 = time.monotonic()
    rows = []
    for mode_a, gw_a, mode_b, gw_b in LABS:
        gw_text = {False: "", True: " + gateway", "upnp": " + gateway (UPnP IGD only)"}
        print(f"lab: a behind {mode_a}{gw_text[gw_a]}, b behind {mode_b}{gw_text[gw_b]}", flush=True)
        try:
            lab = natlab.Lab.up(a=mode_a, b=mode_b, gateway_a=gw_a, gateway_b=gw_b)
        except natlab.LabError as err:
            print(f"netcheck_lab: the lab did not come up: {err}", file=sys.stderr)
            return 1
        try:
            out = {}
            # The two hosts sit behind separate routers: check both at once.
            threads = [threading.Thread(target=run_netcheck, args=(lab, side, args.engine, out)) for side in ("a", "b")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            lab.down()
        for side, mode, gw in (("a", mode_a, gw_a), ("b", mode_b, gw_b)):
            rows.append({"side": side, **row(mode, gw, out[side])})
    print()
    print_table(rows)
    bad = [r for r in rows if not r["agrees"]]
    print(f"\n{len(rows)} hosts in {int(time.monotonic() - t0)} s: " +
          ("the netcheck reported what the lab built in every row" if not bad else f"{len(bad)} row(s) disagree"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
