#!/usr/bin/env python3
"""NAT-type matrix: which router behaviours the direct engine connects through.

For every pair of router behaviours of the NAT lab (scripts/natlab.py), with
the gateway daemons off and on, it builds a lab, self-checks it, and then
several times starts one engine behind each router, relays their descriptors
as a host does, and records: connected or the failure reason, the time from
the peer's descriptor to "connected", which kinds of candidates carried the
selected pair, and whether messages then cross both loopback relays (a TURN
client in each host namespace, allocating on its own engine's relay with the
credentials of the loopback event).

Prints the matrix as a table and, unless told not to, writes it with the
date and the machine to docs/nat-matrix.md.

    scripts/nat_matrix.py                       full matrix, 3 attempts per cell
    scripts/nat_matrix.py --cell cone/symmetric-sequential/off --repeat 1 --check-expected --no-write

--extensions port-spray starts both engines with the port-spray extension
and writes its table to its own section of docs/nat-matrix.md, beside the
one without it.

--check-expected exits with status 1 when a cell that should connect did not
(for the end-to-end tests). Exit status 77 means the machine cannot run the
lab (not root, tools missing), which the test runner reports as skipped.

--verdict also hands each attempt's two published descriptors to the host
kit's early verdict (node host/node/dist/example/verdict.js; build the kit
first) and prints and writes its own table: the verdict, when both
descriptors were known, when the engines gave up, and whether the verdict
held ("none" only where no connection came). A run without it keeps that
section of the file.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ beside the scripts

import direct_host  # noqa: E402
import natlab  # noqa: E402

ROOT = os.path.dirname(HERE)
DEFAULT_OUT = os.path.join(ROOT, "docs", "nat-matrix.md")
VERDICT_SCRIPT = os.path.join(ROOT, "host", "node", "dist", "example", "verdict.js")
SKIP_STATUS = 77
SHORT = {"cone": "cone", "symmetric-sequential": "sym-seq", "symmetric-random": "sym-random", "none": "public"}
GATEWAYS = ("off", "a", "b", "both")
# A signalling path that is slower in one direction, as between two real
# hosts: the full matrix repeats these cells with it.
HELD_CELLS = ("none/none/off/b=0.3", "cone/cone/off/b=0.3", "cone/symmetric-sequential/off/a=0.3")


class Cell:
    def __init__(self, a, b, gateway, delay=None, extensions=()):
        self.a, self.b, self.gateway = a, b, gateway
        self.delay = delay  # (side, seconds): signals to that side are held back, or None
        self.extensions = tuple(extensions)  # what both starts carry
        self.runs = []  # list of Attempt
        self.lab_error = None

    def gateways(self):
        return {"a": self.gateway in ("a", "both") and self.a != "none",
                "b": self.gateway in ("b", "both") and self.b != "none"}

    def name(self):
        return f"{self.a}/{self.b}/{self.gateway}" + (f"/{self.delay[0]}={self.delay[1]:g}" if self.delay else "")

    def delay_text(self):
        return f"to {self.delay[0]} +{int(self.delay[1] * 1000)} ms" if self.delay else ""

    def expectation(self):
        """What the design promises for this cell: True (connects, and the
        relays carry messages both ways) or None (no promise)."""
        modes = {self.a, self.b}
        gw = self.gateways()
        cone_like = {"cone", "none"}
        if modes <= cone_like:
            return True, "cone-like on both sides: the server-reflexive (or public) addresses meet"
        if "symmetric-sequential" in modes and (modes - {"symmetric-sequential"}) <= cone_like and \
                len(modes) == 2:
            return True, "the sequential side's next ports are predicted and probed"
        if "none" in modes:
            return True, "the public side probes back where the other's requests come from (a triggered check)"
        if "port-spray" in self.extensions and modes == {"symmetric-random", "cone"}:
            return True, "the port-spray search finds one of the random side's mappings"
        nat_sides = [s for s, m in (("a", self.a), ("b", self.b)) if m != "none"]
        if nat_sides and all(gw[s] for s in nat_sides):
            return True, "every NAT router maps a port for its host"
        return None, "no promise"


class Attempt:
    def __init__(self, result, kinds, relay_ok, diagnostics, causes, sent=None):
        self.result = result
        self.sent = sent or {}  # side: datagrams its host sent during the attempt
        self.kinds = kinds
        self.relay_ok = relay_ok
        self.diagnostics = diagnostics
        self.causes = causes  # keys of CAUSES the evidence of this attempt shows
        self.verdict = None  # with --verdict: the kit's verdict and its timing (kit_verdict)

    def connected(self):
        return self.result.connected()

    def outcome(self):
        r = self.result
        if r.error:
            return f"host error: {r.error}"
        parts = []
        for side, s in r.sides.items():
            parts.append(f"{side} {s.status}" + (f" ({s.reason})" if s.reason else ""))
        return ", ".join(parts)


def engine_flows(lab, side, local_port):
    """The router's translations of the host engine's socket, from its
    connection tracking: dicts with "dir" ("out": the engine sent first,
    "in": forwarded in through a port mapping), "peer" (the far end as the
    router sees it) and "wan" (the router's side of it), and for "in" flows
    "seen_as", the source the host sees."""
    if lab.modes[side] == "none":
        return []
    host = natlab.SIDES[side]["host"]
    flows = []
    for orig, reply in lab.conntrack(side):
        if orig.get("src") == host and orig.get("sport") == str(local_port) and orig.get("dport") != "3478":
            flows.append({"dir": "out", "peer": f"{orig['dst']}:{orig['dport']}",
                          "wan": f"{reply['dst']}:{reply['dport']}"})
        elif reply.get("src") == host and reply.get("sport") == str(local_port):
            flows.append({"dir": "in", "peer": f"{orig['src']}:{orig['sport']}",
                          "wan": f"{orig['dst']}:{orig['dport']}", "seen_as": f"{reply['dst']}:{reply['dport']}"})
    return sorted(flows, key=lambda f: (f["dir"], f["peer"]))


def flow_text(f):
    if f["dir"] == "out":
        return f"to {f['peer']} leaves as {f['wan']}"
    seen = "" if f["seen_as"] == f["peer"] else f", reaching the host as from {f['seen_as']}"
    return f"from {f['peer']} to {f['wan']} (forwarded in{seen})"


def ip_of(key):
    return key.rsplit(":", 1)[0].strip("[]")


def diagnose(lab, host, result):
    """What the routers and the published descriptors say about an attempt
    that did not fully work: (notes, causes), causes being the keys of
    CAUSES that the evidence shows."""
    notes, causes = [], set()
    flows = {}
    for side, s in result.sides.items():
        ports = {e["port"] for e in (s.descriptor or {}).get("endpoints", []) if e["type"] == "host"}
        if s.descriptor:
            listing = ", ".join(direct_host.endpoint_text(e) for e in s.descriptor.get("endpoints", []))
            notes.append(f"{side} published: {listing}; STUN saw ports {sorted(s.stun_ports or [])}")
        if s.ice:
            notes.append(f"{side} selected: local {direct_host.endpoint_text(s.ice['advertisedLocalEndpoint'])}, "
                         f"remote {direct_host.endpoint_text(s.ice['selectedRemoteEndpoint'])}")
        timing = []
        for label, t in (("published", s.t_published), ("got the peer's descriptor", s.t_remote),
                         ("connected", s.t_connected)):
            if t is not None and result.sides["a"].t_start is not None:
                timing.append(f"{label} at {int((t - result.sides['a'].t_start) * 1000)} ms")
        if timing:
            notes.append(f"{side}: " + ", ".join(timing))
        flows[side] = engine_flows(lab, side, next(iter(ports))) if len(ports) == 1 else []
        if flows[side]:
            notes.append(f"router {side} flows of the engine socket: " + "; ".join(flow_text(f) for f in flows[side]))
    sides = result.sides
    for side, other in (("a", "b"), ("b", "a")):
        # One-sided: the connected side hears the other's requests on a flow
        # other than the selected peer's.
        if sides[side].status == "connected" and sides[other].status != "connected" and sides[side].ice:
            selected = direct_host.endpoint_key(sides[side].ice["selectedRemoteEndpoint"])
            stray = [f for f in flows[side] if f["dir"] == "in" and ip_of(f["seen_as"]) == ip_of(selected)
                     and f["seen_as"] != selected]
            if stray:
                causes.add("probe-port")
                notes.append(f"{other}'s requests reached {side}'s socket from "
                             f"{', '.join(f['seen_as'] for f in stray)}, but {side} had selected {selected}")
    if result.relay:
        for side, r in result.relay.items():
            got = r.get("received") or []
            first = got[0]["from"] if got else None
            notes.append(f"relay client {side}: sent {r.get('sent')} to {r.get('peer')}, received {len(got)}"
                         + (f" from {first}" if first else "") + (f", error {r['error']}" if r.get("error") else ""))
            arrived = r.get("arrived")
            if arrived is None:
                continue
            listing = ", ".join(f"{src} ×{n}" for src, n in sorted(arrived.items())) or "nothing"
            notes.append(f"during the exchange host {side}'s engine socket received from {listing}")
            selected = direct_host.endpoint_key(sides[side].ice["selectedRemoteEndpoint"])
            if not got and selected not in arrived and any(ip_of(k) == ip_of(selected) for k in arrived):
                causes.add("relay-port")
    return notes, causes


CAUSES = {
    "probe-port": """\
**One-sided attempts: probes from another port go unanswered after the
hand-off.** Once an engine connects it hands its socket to the loopback
relay; from then on only probe requests from the selected peer address and
port are answered. When the other side's requests travel on a different NAT
flow (a symmetric NAT sends them from the port of its own outbound flow, not
from the port of the mapping that carried the first answer), they arrive from
another port and stay unanswered, and that side ends with
"direct-unavailable" after its probe train, although the first side reported
"connected". The notes name the port the requests came from and the port the
connected side had selected.
""",
    "relay-port": """\
**Relays that carry nothing: the peer's data arrives from another port.**
Each loopback relay passes on only datagrams from its engine's selected peer
address and port. When the peer's relayed datagrams reach the socket from
another port, the relay drops them silently while both engines report
"connected". Two NAT effects produce this in the lab: a symmetric NAT sends
the relay's datagrams on its outbound flow towards the peer, whose port is
not the port-mapping (or predicted) port through which the probes were
answered; and when a port-mapped inbound flow and an outbound flow of the
same socket collide in Linux connection tracking, the router resolves the
clash by rewriting the inbound flow's source port. The notes list, per side,
the source the data came from ("received from") and the peer the engine
selected.
""",
}


class VerdictHost(direct_host.Host):
    """A host that also notes when each engine reported "unavailable"."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.failed_at = {}

    def _handle(self, side, t, event):
        if event.get(direct_host.Member.TYPE) == direct_host.MessageType.PEER_STATUS and \
                event.get(direct_host.Member.STATUS) == direct_host.Status.UNAVAILABLE:
            self.failed_at.setdefault(side, t)
        super()._handle(side, t, event)


def kit_verdict(cell, host, result):
    """The host kit's verdict on the attempt's two published descriptors, as
    a's session judges them, with the seconds from a's start until both
    sides knew both descriptors and until the first engine gave up."""
    a, b = result.sides["a"], result.sides["b"]
    out = {"route": None, "known_s": None, "failed_s": None}
    if a.descriptor is None or b.descriptor is None or a.t_start is None:
        out["error"] = "a descriptor is missing"
        return out
    pair = {"a": a.descriptor, "b": b.descriptor, "portSpray": "port-spray" in cell.extensions}
    try:
        done = subprocess.run(["node", VERDICT_SCRIPT], input=json.dumps(pair) + "\n", capture_output=True,
                              text=True, timeout=30)
        out.update(json.loads(done.stdout.splitlines()[-1]))
    except (OSError, subprocess.TimeoutExpired, ValueError, IndexError) as err:
        out["error"] = f"verdict.js: {err}"
        return out
    known = [max(s.t_published, s.t_remote) for s in (a, b) if s.t_published is not None and s.t_remote is not None]
    if len(known) == 2:
        out["known_s"] = max(known) - a.t_start
    if host.failed_at:
        out["failed_s"] = min(host.failed_at.values()) - a.t_start
    return out


def run_cell(cell, engine, repeat, timeout, log, verdict=False):
    gw = cell.gateways()
    try:
        lab = natlab.Lab.up(a=cell.a, b=cell.b, gateway_a=gw["a"], gateway_b=gw["b"])
    except natlab.LabError as err:
        cell.lab_error = f"lab did not come up: {err}"
        log(f"  {cell.lab_error}")
        return
    try:
        try:
            lab.check(report=lambda line: log(f"  lab ok: {line}"))
        except natlab.LabError as err:
            cell.lab_error = f"lab self-check failed: {err}"
            log(f"  {cell.lab_error}")
            return
        for i in range(repeat):
            host = (VerdictHost if verdict else direct_host.Host)(
                lab, engine, signal_delay=dict([cell.delay]) if cell.delay else None, extensions=cell.extensions)
            before = {side: sent_datagrams(lab, side) for side in ("a", "b")}
            result = host.run(timeout=timeout)
            sent = {side: sent_datagrams(lab, side) - before[side] for side in ("a", "b")}
            judged = kit_verdict(cell, host, result) if verdict else None
            kinds, ok = None, False
            if result.connected():
                kinds = direct_host.pair_kinds(result)
                ok = direct_host.relay_ok(host.relay_exchange())
            notes, causes = ([], set()) if (result.connected() and ok) else diagnose(lab, host, result)
            host.close()
            for side, s in result.sides.items():
                if s.exit_problem:
                    notes.append(f"engine {side}: {s.exit_problem}")
                    if not result.error:
                        result.error = f"engine {side} {s.exit_problem}"
            attempt = Attempt(result, kinds, ok, notes, causes, sent)
            attempt.verdict = judged
            cell.runs.append(attempt)
            ms = result.connect_ms()
            log(f"  attempt {i + 1}: {attempt.outcome()}" + (f", {ms} ms" if ms is not None else "") +
                f", sent a {sent['a']} / b {sent['b']}" +
                (f", pair a {kinds[0]} / b {kinds[1]}, relay {'ok' if ok else 'FAILED'}" if kinds else "") +
                (f", kit's verdict {judged.get('route') or judged.get('error')}" if judged else ""))
            for note in notes:
                log(f"      {note}")
    finally:
        lab.down()


def sent_datagrams(lab, side):
    """Packets the lab host of `side` has sent so far on its interfaces
    (loopback aside): what its engine sent, STUN and the gateway included."""
    try:
        out = lab.run_in(f"h{side}", ["ip", "-s", "-j", "link", "show"], timeout=10)
        links = json.loads(out)
    except (natlab.LabError, ValueError, OSError):
        return 0
    return sum(link.get("stats64", {}).get("tx", {}).get("packets", 0) for link in links
               if link.get("ifname") != "lo")


def summarize(cell):
    """The cell's table row as a dict of texts, and its verdict."""
    n = len(cell.runs)
    expect, why = cell.expectation()
    row = {"a": SHORT[cell.a], "b": SHORT[cell.b], "gateway": cell.gateway, "signals": cell.delay_text(),
           "expect": "connects" if expect else "—"}
    if cell.lab_error:
        row.update(connected="lab failed", time="", sent="", pair="", relay="", verdict="LAB FAILED")
        return row
    both = sum(1 for r in cell.runs if r.connected())
    one = sum(1 for r in cell.runs if not r.connected() and
              any(s.status == "connected" for s in r.result.sides.values()))
    times = [r.result.connect_ms() for r in cell.runs if r.connected()]
    pairs = sorted({f"{k[0]} ↔ {k[1]}" for r in cell.runs if r.kinds for k in [r.kinds]})
    reasons = sorted({s.reason or "?" for r in cell.runs if not r.connected()
                      for s in r.result.sides.values() if s.status == "unavailable"} |
                     {f"host: {r.result.error}" for r in cell.runs if r.result.error})
    relays = sum(1 for r in cell.runs if r.relay_ok)
    connected = f"{both}/{n}"
    if one:
        connected += f" (+{one} one-sided)"
    if reasons:
        connected += " — " + ", ".join(reasons)
    row["connected"] = connected
    row["time"] = f"{int(statistics.median(times))} / {max(times)}" if times else ""
    sent = [r.sent for r in cell.runs if r.sent]
    row["sent"] = (f"{int(statistics.median(s['a'] for s in sent))} / {int(statistics.median(s['b'] for s in sent))}"
                   if sent else "")
    row["pair"] = "; ".join(pairs)
    row["relay"] = f"{relays}/{both}" if both else ""
    if expect:
        fine = both == n and relays == both
        row["verdict"] = "as designed" if fine else "FINDING"
    else:
        if both == n and relays == n:
            row["verdict"] = "connects"
        elif both == 0:
            row["verdict"] = "one-sided" if one else "no route"
        else:
            row["verdict"] = "partly"
    return row


COLUMNS = [("a", "Router a"), ("b", "Router b"), ("gateway", "Gateway"), ("signals", "Signals held back"),
           ("connected", "Connected (both sides)"),
           ("time", "ms to connected (median / max)"), ("sent", "Datagrams sent a / b (median)"),
           ("pair", "Pair (a's address ↔ b's address)"),
           ("relay", "Relays both ways"), ("expect", "Design"), ("verdict", "Verdict")]


def text_table(rows):
    widths = {k: max(len(title), *(len(r[k]) for r in rows)) for k, title in COLUMNS}
    line = "  ".join(title.ljust(widths[k]) for k, title in COLUMNS)
    out = [line, "  ".join("-" * widths[k] for k, _ in COLUMNS)]
    for r in rows:
        out.append("  ".join(r[k].ljust(widths[k]) for k, _ in COLUMNS))
    return "\n".join(out)


def markdown_table(rows):
    out = ["| " + " | ".join(title for _, title in COLUMNS) + " |",
           "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for r in rows:
        out.append("| " + " | ".join(r[k] for k, _ in COLUMNS) + " |")
    return "\n".join(out)


def machine_text(engine):
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        commit, dirty = "unknown", ""
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
    return (f"machine `{platform.node()}` (Linux {platform.release()}, {platform.machine()}, "
            f"{os.cpu_count()} CPUs, load {load:.1f} at the end), engine `{os.path.relpath(engine, ROOT)}`, "
            f"repository at commit {commit}" + (" with uncommitted changes" if dirty else ""))


LEGEND = """\
Each row is one lab (scripts/natlab.py) with the two routers' behaviours;
"Gateway" says which routers also run a UPnP IGD / NAT-PMP / PCP gateway
(miniupnpd). Behaviours: cone = port-preserving, endpoint-independent
mapping; sym-seq = a new port per flow, counted up; sym-random = a new random
port per flow; public = no NAT (host on a public address). Every NAT router
drops unsolicited input from its WAN side.

- Connected: attempts in which both engines reported "connected"; one-sided
  attempts (one engine connected, the other not) are counted apart, and the
  failure reasons of the engines (or of the host) follow the dash.
- ms to connected: per attempt, the later of the two sides' times from the
  moment the host handed it the peer's descriptor to its "connected" status.
  The host starts both sessions right after the hello, so a side whose
  engine finds no gateway publishes and probes only once its search is over
  (about a second); where the other side's gateway answered at once (a
  public side against a gateway), that side's descriptor waits there that
  long.
- Pair: for each side, how the address that the other side's engine selected
  for it came about, judged from the side's published descriptor: host,
  srflx (seen by a STUN server), predicted srflx (a port no STUN server saw,
  extrapolated by the engine), port-map (the gateway mapping), or
  peer-reflexive (not a published candidate).
- Relays both ways: connected attempts in which a TURN client on each host,
  allocating on its own engine's loopback relay and sending to the peer its
  engine selected, received the other side's messages.
- Datagrams sent: per side, the median over the attempts of the packets its
  lab host sent while the attempt ran (STUN, gateway and probes).
- Design: "connects" where the engine promises a route: cone-like routers on
  both sides, a sequential NAT against a cone-like one (port prediction), a
  public side against anything (triggered checks), every NAT router running
  a gateway (port mapping), and with the port-spray extension a random NAT
  against a cone.
- Verdict: "as designed" when every attempt of a promised cell connected and
  carried messages both ways; "FINDING" when one did not (details below).
"""


def findings_text(cells):
    out = []
    for cell in cells:
        expect, why = cell.expectation()
        if not expect or cell.lab_error:
            continue
        bad = [r for r in cell.runs if not (r.connected() and r.relay_ok)]
        if not bad:
            continue
        held = f", signals {cell.delay_text()}" if cell.delay else ""
        out.append(f"### {SHORT[cell.a]} / {SHORT[cell.b]}, gateway {cell.gateway}{held}: "
                   f"{len(bad)} of {len(cell.runs)} attempts fell short ({why})\n")
        for i, r in enumerate(bad, 1):
            what = r.outcome() + ("" if not r.connected() else ", relays did not carry both ways")
            out.append(f"{i}. {what}")
            for note in r.diagnostics:
                out.append(f"   - {note}")
        out.append("")
    if not out:
        return "None: every promised cell connected and relayed in every attempt.\n"
    seen = {c for cell in cells if cell.expectation()[0] for r in cell.runs for c in r.causes}
    causes = [CAUSES[c] for c in CAUSES if c in seen]
    return "\n".join(causes + out)


# docs/nat-matrix.md holds one section per run kind between these marks, so
# that a run rewrites its own and keeps the others.
SECTION_BEGIN = "<!-- nat_matrix.py section {} -->"
SECTION_END = "<!-- nat_matrix.py end {} -->"
SECTION_ORDER = ("design", "port-spray", "verdict")


def sections_of(text):
    """The marked sections of an existing document, by name."""
    out = {}
    for name in SECTION_ORDER:
        begin, end = SECTION_BEGIN.format(name), SECTION_END.format(name)
        if begin in text and end in text:
            out[name] = text[text.index(begin) + len(begin):text.index(end)].strip("\n")
    return out


def verdict_row(cell):
    """The cell's row of the verdict table, and whether the verdict held:
    it said "none" only where no engine connected in any attempt."""
    row = {"a": SHORT[cell.a], "b": SHORT[cell.b], "gateway": cell.gateway, "signals": cell.delay_text()}
    runs = [r for r in cell.runs if r.verdict is not None]
    came = sum(1 for r in runs if any(s.status == "connected" for s in r.result.sides.values()))
    routes = sorted({r.verdict.get("route") or "?" for r in runs})
    kinds = sorted({f"{r.verdict['a']['kind']} / {r.verdict['b']['kind']}" for r in runs if "a" in r.verdict})
    known = [r.verdict["known_s"] for r in runs if r.verdict.get("known_s") is not None]
    failed = [r.verdict["failed_s"] for r in runs if r.verdict.get("failed_s") is not None and not r.connected()]
    held = bool(runs) and "?" not in routes and not (came and "none" in routes)
    row.update(connection=f"{came}/{len(runs)}", verdict=", ".join(routes), kinds="; ".join(kinds),
               known=f"{statistics.median(known):.1f}" if known else "",
               failed=f"{statistics.median(failed):.1f}" if failed else "—", held="yes" if held else "NO")
    return row, held


VERDICT_COLUMNS = [("a", "Router a"), ("b", "Router b"), ("gateway", "Gateway"), ("signals", "Signals held back"),
                   ("connection", "A connection came"), ("verdict", "Kit's verdict"), ("kinds", "Kinds (a / b)"),
                   ("known", "Verdict at (s)"), ("failed", "Engine gave up at (s)"), ("held", "Held")]


def verdict_table(rows, markdown):
    if markdown:
        return "\n".join(["| " + " | ".join(t for _, t in VERDICT_COLUMNS) + " |",
                          "|" + "|".join("---" for _ in VERDICT_COLUMNS) + "|"] +
                         ["| " + " | ".join(r[k] for k, _ in VERDICT_COLUMNS) + " |" for r in rows])
    widths = {k: max(len(t), *(len(r[k]) for r in rows)) for k, t in VERDICT_COLUMNS}
    out = ["  ".join(t.ljust(widths[k]) for k, t in VERDICT_COLUMNS), "  ".join("-" * widths[k] for k, _ in VERDICT_COLUMNS)]
    return "\n".join(out + ["  ".join(r[k].ljust(widths[k]) for k, _ in VERDICT_COLUMNS) for r in rows])


VERDICT_LEGEND = """\
The host kit judges each pair from the two descriptors alone, as soon as both
are known, and a session emits "no-direct-route" where its verdict is
"none" (the engine keeps probing); "direct" means the design joins the pair,
"undecided" that the descriptors do not tell. Here each attempt's two
published descriptors went through the kit's verdict
(host/node/dist/example/verdict.js), with port spray when the cell ran with
that extension.

- A connection came: attempts in which at least one engine reported
  "connected".
- Kinds: how the kit saw each side (public: a public address; mapped: a
  gateway mapping; endpoint-independent, sequential, random: the NAT's port
  mapping from its srflx candidates). A cone NAT's gateway maps the srflx
  port itself, and the engine publishes that once, as the srflx candidate:
  such a side looks endpoint-independent.
- Verdict at: seconds from the start commands until both sides knew both
  descriptors (median). Engine gave up at: seconds from the start commands
  to the first engine's "unavailable", in attempts that did not connect
  (median).
- Held: "yes" when the verdict said "none" only where no connection came in
  any attempt.
"""


def verdict_section(cells, started, extensions):
    spray = " --extensions port-spray" if "port-spray" in extensions else ""
    return "\n".join([
        "## The host kit's early verdict",
        "",
        f"Generated by `scripts/nat_matrix.py --verdict{spray}` on {started.strftime('%Y-%m-%d %H:%M UTC')}, "
        f"{max((len(c.runs) for c in cells), default=0)} attempt(s) per cell.",
        "",
        verdict_table([verdict_row(c)[0] for c in cells], markdown=True),
        "",
        VERDICT_LEGEND.rstrip("\n"),
    ])


def write_markdown(path, cells, rows, engine, repeat, started, extensions=()):
    when = started.strftime("%Y-%m-%d %H:%M UTC")
    name = "port-spray" if "port-spray" in extensions else "design"
    if name == "design":
        body = [
            "## The design's means",
            "",
            f"Generated by `scripts/nat_matrix.py` on {when}, {repeat} attempt(s) per cell, on "
            f"{machine_text(engine)}. Regenerate with `scripts/nat_matrix.py` (root; about a quarter of an "
            "hour).",
            "",
            markdown_table(rows),
            "",
            LEGEND,
            "### Findings",
            "",
            findings_text(cells),
            "### Why the cells without a promise fail",
            "",
            NO_PROMISE,
        ]
    else:
        body = [
            "## With the port-spray extension on both engines",
            "",
            f"Generated by `scripts/nat_matrix.py --extensions port-spray` on {when}, {repeat} attempt(s) per "
            f"cell, on {machine_text(engine)}. Both hosts start their sessions with "
            '`"extensions":["port-spray"]`; the columns are those above.',
            "",
            markdown_table(rows),
            "",
            "### Findings",
            "",
            findings_text(cells),
            "### What the extension does not reach",
            "",
            SPRAY_NO_PROMISE,
        ]
    try:
        with open(path) as f:
            sections = sections_of(f.read())
    except OSError:
        sections = {}
    sections[name] = "\n".join(body).rstrip("\n")
    if any(r.verdict for c in cells for r in c.runs):
        sections["verdict"] = verdict_section(cells, started, extensions)
    text = ["# NAT matrix", ""]
    for n in SECTION_ORDER:
        if n in sections:
            text += [SECTION_BEGIN.format(n), sections[n], SECTION_END.format(n), ""]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(text))


NO_PROMISE = """\
A side answers every valid request and probes straight back to where it came
from (a triggered check), so a public side reaches a peer behind any NAT: the
peer's request opened that NAT's mapping towards it. Between two NATs the
requests of each side must reach a port the other's NAT has opened for it:
- a random NAT against a cone or a sequential one: the random side's
  requests leave from a new port per destination, which the other side's
  NAT never opened for and its train never aims at; the other side's
  requests aim at ports the random NAT opened only towards the STUN servers.
  The port-spray extension (below) closes the cone case;
- two sequential NATs: each moves on to its next ports for each new
  destination, so each side's predicted ports are taken by its flows towards
  the other side's predictions, never by the flow the other side probes from;
- two random NATs: as above, from both sides.
A gateway on a NAT router maps a port that accepts anyone, which lifts every
limit of that side.
"""

SPRAY_NO_PROMISE = """\
The search needs one side whose NAT keeps one port for every destination
(cone) and one whose NAT picks a random port per destination. It does not
run between two random NATs (a search of about 65,000 tries a side for an
even chance), nor against a sequential NAT, whose port moves with every
port the other side tries. Every other cell behaves as without the
extension.
"""


def parse_cell(text):
    """A/B/GATEWAY[/SIDE=SECONDS]"""
    parts = text.split("/")
    delay = None
    if len(parts) == 4:
        side, _, seconds = parts[3].partition("=")
        try:
            delay = (side, float(seconds))
        except ValueError:
            delay = ("?", 0)
    if len(parts) not in (3, 4) or parts[0] not in natlab.MODES or parts[1] not in natlab.MODES or \
            parts[2] not in GATEWAYS or (delay and (delay[0] not in ("a", "b") or delay[1] <= 0)):
        sys.exit(f"nat_matrix: bad cell {text!r}: A/B/GATEWAY[/SIDE=SECONDS], modes {', '.join(natlab.MODES)}, "
                 f"gateway one of {', '.join(GATEWAYS)}, SIDE a or b")
    return Cell(parts[0], parts[1], parts[2], delay)


def parse_cells(args):
    if args.cell:
        return [parse_cell(text) for text in args.cell]
    modes = args.modes.split(",")
    for m in modes:
        if m not in natlab.MODES:
            sys.exit(f"nat_matrix: unknown mode {m!r}")
    cells, seen = [], set()
    for gateway in args.gateway.split(","):
        if gateway not in GATEWAYS:
            sys.exit(f"nat_matrix: unknown gateway setting {gateway!r}")
        for i, a in enumerate(modes):
            for b in modes[i:]:
                cell = Cell(a, b, gateway)
                key = (a, b, tuple(sorted(cell.gateways().items())))
                if gateway != "off" and not any(cell.gateways().values()):
                    continue  # no NAT router to hold a gateway
                if key not in seen:
                    seen.add(key)
                    cells.append(cell)
    return cells + [parse_cell(text) for text in args.held_cells.split(",") if text]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.environ.get("ORBELUNE_ENGINE", direct_host.DEFAULT_ENGINE))
    parser.add_argument("--modes", default="cone,symmetric-sequential,symmetric-random,none")
    parser.add_argument("--gateway", default="off,both", help="gateway settings: off, a, b, both")
    parser.add_argument("--cell", action="append",
                        help="run only this cell, A/B/GATEWAY[/SIDE=SECONDS] (repeatable); SIDE=SECONDS holds back "
                             "the signals the host hands to that side, as a slow signalling path would")
    parser.add_argument("--held-cells", default=",".join(HELD_CELLS),
                        help="cells with held-back signals that the full matrix adds (comma-separated)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per attempt")
    parser.add_argument("--out", default=DEFAULT_OUT)
    parser.add_argument("--no-write", action="store_true", help="print only")
    parser.add_argument("--check-expected", action="store_true",
                        help="exit 1 when a cell the design promises did not fully work")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--extensions", default="",
                        help="comma-separated extensions both engines' starts carry (port-spray)")
    parser.add_argument("--verdict", action="store_true",
                        help="also judge each attempt's descriptors with the host kit's early verdict (kit built)")
    args = parser.parse_args(argv)

    why = natlab.unavailable()
    if why:
        print(f"nat_matrix: skipped: {why}")
        return SKIP_STATUS
    if not os.access(args.engine, os.X_OK):
        print(f"nat_matrix: {args.engine} is not built (scripts/build.sh normal orbelune-direct)", file=sys.stderr)
        return 1
    if args.verdict and not os.path.exists(VERDICT_SCRIPT):
        print(f"nat_matrix: {VERDICT_SCRIPT} is not built (cd host/node && npm run build)", file=sys.stderr)
        return 1
    extensions = tuple(e for e in args.extensions.split(",") if e)
    if any(e != "port-spray" for e in extensions):
        sys.exit(f"nat_matrix: unknown extension in {args.extensions!r} (port-spray)")
    cells = parse_cells(args)
    for cell in cells:
        cell.extensions = extensions
    log = (lambda text: None) if args.quiet else (lambda text: print(text, flush=True))
    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.monotonic()
    for n, cell in enumerate(cells, 1):
        gw = [s for s, on in cell.gateways().items() if on]
        log(f"[{n}/{len(cells)}] router a {cell.a}, router b {cell.b}, gateway {', '.join(gw) or 'none'}"
            + (f", signals {cell.delay_text()}" if cell.delay else ""))
        run_cell(cell, args.engine, args.repeat, args.timeout, log, verdict=args.verdict)
    rows = [summarize(c) for c in cells]
    print()
    print(text_table(rows))
    verdicts = [verdict_row(c) for c in cells] if args.verdict else []
    if verdicts:
        print("\nThe host kit's early verdict:")
        print(verdict_table([r for r, _ in verdicts], markdown=False))
    print(f"\n{len(cells)} cells in {int(time.monotonic() - t0)} s")
    if not args.no_write:
        write_markdown(args.out, cells, rows, args.engine, args.repeat, started, extensions)
        print(f"written to {os.path.relpath(args.out)}")
    if args.check_expected:
        bad = [r for r, c in zip(rows, cells) if c.expectation()[0] and r["verdict"] != "as designed"]
        if bad:
            print(f"nat_matrix: {len(bad)} promised cell(s) fell short", file=sys.stderr)
            print(findings_text(cells), file=sys.stderr)
            return 1
        wrong = [r for r, held in verdicts if not held]
        if wrong:
            print(f"nat_matrix: the kit's verdict did not hold in {len(wrong)} cell(s)", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
