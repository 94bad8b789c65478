#!/usr/bin/env python3
"""NAT lab: two homes behind emulated NATs and a small internet, on one machine.

    host a (192.0.2.2) --- router a --+                     +-- router b --- host b (198.51.100.2)
       LAN 192.0.2.0/24    WAN .1     |  internet bridge    |  WAN .2   LAN 198.51.100.0/24
                                      +- 203.0.113.0/24 ----+
                                         STUN: 203.0.113.10, 203.0.113.11 (coturn, STUN only)

Every box is a network namespace named PREFIX-ROLE (roles inet, ra, rb, ha,
hb); veth pairs join them, nftables makes each router a NAT with one of these
behaviours:

  cone                  port-preserving, endpoint-independent mapping
  symmetric-sequential  a new port per flow, counted up one by one
  symmetric-random      a new random port per flow
  none                  no NAT, no filter: the host is a public host

Every NAT router drops unsolicited input from its WAN side, as home routers
do; hole punching depends on it (an early datagram from the peer would
otherwise create the connection-tracking entry that takes the port, and the
host's own flow would be remapped). On request a router also runs a gateway
daemon (miniupnpd) whose mappings really forward: of every kind (UPnP IGD,
NAT-PMP and PCP), or with UPnP IGD alone, as many home routers have it.
Nothing has a route out of the namespaces, and every address is in the
documentation ranges.

Subcommands:
  up     [--prefix P] [--a MODE] [--b MODE] [--gateway-a [KIND]] [--gateway-b [KIND]] [--check]
         builds a lab and prints its prefix; removes what it made on failure;
         a gateway's KIND is "all" (the default) or "upnp" (UPnP IGD alone)
  check  PREFIX     self-check: two STUN queries per host verify each NAT mode,
                    an unsolicited datagram tests the filter, and a PCP mapping
                    must forward a datagram from the internet (a UPnP-only
                    gateway: its IGD must listen)
  exec   PREFIX ROLE -- COMMAND...   runs a command inside a namespace
  down   PREFIX     removes everything of that lab, also after a partial up

As a module: Lab.up(...), lab.check(), lab.exec_argv(role, argv), lab.down().
Needs root.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = os.path.join(HERE, "natlab_proto.py")

MODES = ("cone", "symmetric-sequential", "symmetric-random", "none")
STUN_ADDRESSES = ("203.0.113.10", "203.0.113.11")
STUN_PORT = 3478
STUN_ALT_PORT = 3479  # RFC 5780: the server answers on a second port as well
INTERNET_CIDR = "203.0.113.0/24"
GATEWAY_HTTP_PORT = 2189
PCP_PORT = 5351
SEQUENTIAL_PORTS = 1000  # size of a sequential NAT's port pool
READY_WAIT = 20.0  # seconds a daemon may take to serve

SIDES = {
    "a": {"lan": "192.0.2.0/24", "router_lan": "192.0.2.1", "host": "192.0.2.2", "wan": "203.0.113.1",
          "first_port": 40000},
    "b": {"lan": "198.51.100.0/24", "router_lan": "198.51.100.1", "host": "198.51.100.2", "wan": "203.0.113.2",
          "first_port": 50000},
}


class LabError(Exception):
    pass


def run(argv, timeout=15, check=True, input_text=None):
    """Runs a command to its end within timeout; returns its output."""
    try:
        done = subprocess.run(argv, input=input_text, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise LabError(f"{' '.join(argv)}: timed out after {timeout} s") from None
    except FileNotFoundError:
        raise LabError(f"{argv[0]}: not installed") from None
    if check and done.returncode != 0:
        raise LabError(f"{' '.join(argv)}: exit status {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def unavailable():
    """Why this machine cannot build a lab, or None when it can."""
    if os.geteuid() != 0:
        return "the NAT lab needs root (network namespaces, nftables)"
    for tool in ("ip", "nft", "turnserver", "miniupnpd"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            return f"{tool} is not installed (scripts/install-deps.sh installs it)"
    try:
        run(["ip", "netns", "list"], timeout=10)
    except LabError as err:
        return f"network namespaces are unavailable: {err}"
    return None


def state_dir(prefix):
    return os.path.join(tempfile.gettempdir(), f"natlab-{prefix}")


def lab_namespaces(prefix):
    """Names of the namespaces that exist now for this prefix."""
    out = run(["ip", "netns", "list"], timeout=10, check=False)
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    return [n for n in names if n.startswith(prefix + "-")]


def sequential_map(first_port):
    return ", ".join(f"{i} : {first_port + i}" for i in range(SEQUENTIAL_PORTS))


def router_ruleset(mode, side):
    """The router's filter and NAT tables. The gateway daemon fills the empty
    upnp_* chains named in its configuration (it does not create them); the
    input chain jumps to its chain before dropping, so the answers to the
    daemon's own STUN test get in."""
    s = SIDES[side]
    lan = s["lan"]
    if mode == "none":
        return "table inet natlab {\n" \
               "  chain forward { type filter hook forward priority 0; policy accept; }\n" \
               "}\n"
    if mode == "cone":
        # Linux keeps the source port when it can: one mapping per socket.
        nat = f'ip saddr {lan} oifname "wan" masquerade'
    elif mode == "symmetric-random":
        nat = f'ip saddr {lan} oifname "wan" masquerade random'
    else:
        # Linux has no sequential allocation of its own: numgen counts new
        # flows (NAT rules see only a flow's first packet) and a map turns
        # the count into a port; numgen as the port itself would come out
        # byte-swapped.
        nat = (f'ip saddr {lan} oifname "wan" meta l4proto udp snat ip to {s["wan"]} : '
               f'numgen inc mod {SEQUENTIAL_PORTS} map {{ {sequential_map(s["first_port"])} }}\n'
               f'    ip saddr {lan} oifname "wan" masquerade')
    return f"""table inet natlab {{
  chain upnp_forward {{
  }}
  chain input {{
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
    iifname "lan" accept
    jump upnp_forward
  }}
  chain forward {{
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" accept
    jump upnp_forward
  }}
}}
table inet natlab_nat {{
  chain upnp_prerouting {{
  }}
  chain upnp_postrouting {{
  }}
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    jump upnp_prerouting
  }}
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    jump upnp_postrouting
    {nat}
  }}
}}
"""


# What a router's gateway daemon speaks: every protocol, or UPnP IGD alone.
GATEWAY_KINDS = ("all", "upnp")


def gateway_kind(value):
    """The kind a gateway option names: None (no gateway), "all" (True, for
    callers that only say whether) or "upnp"."""
    if value in (None, False):
        return None
    if value is True:
        return "all"
    if value not in GATEWAY_KINDS:
        raise LabError(f"unknown gateway kind {value!r} (one of {', '.join(GATEWAY_KINDS)})")
    return value


def gateway_config(side, uuid_suffix, kind="all"):
    s = SIDES[side]
    return "\n".join([
        "ext_ifname=wan",
        "listening_ip=lan",
        f"http_port={GATEWAY_HTTP_PORT}",
        "enable_upnp=yes",
        # Also switches PCP; off, the daemon does not bind their port at all.
        f"enable_natpmp={'yes' if kind == 'all' else 'no'}",
        # The daemon refuses to map ports when its external address lies in a
        # reserved range (ours is a documentation range) unless a STUN test
        # against a server on two addresses (RFC 5780) calls it public.
        "ext_perform_stun=yes",
        f"ext_stun_host={STUN_ADDRESSES[0]}",
        f"ext_stun_port={STUN_PORT}",
        "upnp_table_name=natlab",
        "upnp_nat_table_name=natlab_nat",
        "upnp_forward_chain=upnp_forward",
        "upnp_nat_chain=upnp_prerouting",
        "upnp_nat_postrouting_chain=upnp_postrouting",
        "secure_mode=yes",
        "system_uptime=no",
        "clean_ruleset_interval=0",
        f"uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d0{uuid_suffix}",
        f"allow 1024-65535 {s['lan']} 1024-65535",
        "deny 0-65535 0.0.0.0/0 0-65535",
        "",
    ])


def proc_table_has_port(table, port, state=None):
    """Whether a /proc/net/{udp,tcp}[6] table lists a socket on port (in the
    given state, two hex digits, when one is given)."""
    for line in table.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 4:
            continue
        local = fields[1]
        if int(local.rsplit(":", 1)[1], 16) == port and (state is None or fields[3] == state):
            return True
    return False


def wait_for(cond, timeout, every=0.1):
    deadline = time.monotonic() + timeout
    while True:
        if cond():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(every)


class Lab:
    """One lab: its prefix, its routers' modes and gateways, its daemons."""

    def __init__(self, prefix, modes, gateways):
        self.prefix = prefix
        self.modes = dict(modes)  # side -> mode
        self.gateways = dict(gateways)  # side -> False, "all" or "upnp" (True from older state: "all")
        self.dir = state_dir(prefix)
        self.daemons = {}  # name -> Popen, only in the process that started them

    # ---- names and commands

    def ns(self, role):
        return f"{self.prefix}-{role}"

    def exec_argv(self, role, argv):
        return ["ip", "netns", "exec", self.ns(role)] + list(argv)

    def run_in(self, role, argv, timeout=15, check=True, input_text=None):
        return run(self.exec_argv(role, argv), timeout=timeout, check=check, input_text=input_text)

    def proto_argv(self, role, argv):
        return self.exec_argv(role, [sys.executable, PROTO] + list(argv))

    def stun_urls(self):
        return [f"stun:{a}:{STUN_PORT}" for a in STUN_ADDRESSES]

    def describe(self):
        parts = []
        for side in ("a", "b"):
            kind = gateway_kind(self.gateways[side])
            gw = {None: "", "all": " + gateway", "upnp": " + gateway (UPnP IGD only)"}[kind]
            parts.append(f"{side}: {self.modes[side]}{gw}")
        return ", ".join(parts)

    # ---- building

    @classmethod
    def up(cls, prefix=None, a="cone", b="cone", gateway_a=False, gateway_b=False):
        """Builds a lab; on any failure removes what was made and raises. A
        gateway is False (none), True or "all" (every protocol), or "upnp"."""
        for mode in (a, b):
            if mode not in MODES:
                raise LabError(f"unknown NAT mode {mode!r} (one of {', '.join(MODES)})")
        gateway_a, gateway_b = gateway_kind(gateway_a) or False, gateway_kind(gateway_b) or False
        if (a == "none" and gateway_a) or (b == "none" and gateway_b):
            raise LabError("a router without NAT has no gateway to run")
        why = unavailable()
        if why:
            raise LabError(why)
        prefix = prefix or f"nl{os.getpid()}{secrets.token_hex(2)}"
        lab = cls(prefix, {"a": a, "b": b}, {"a": gateway_a, "b": gateway_b})
        if lab_namespaces(prefix):
            raise LabError(f"a lab with prefix {prefix} exists already")
        try:
            lab._build()
        except BaseException:
            lab.down()
            raise
        return lab

    @classmethod
    def load(cls, prefix):
        try:
            with open(os.path.join(state_dir(prefix), "state.json")) as f:
                st = json.load(f)
        except (OSError, ValueError):
            raise LabError(f"no lab with prefix {prefix} (no state in {state_dir(prefix)})") from None
        return cls(prefix, st["modes"], st["gateways"])

    def _build(self):
        os.makedirs(self.dir, mode=0o700)
        with open(os.path.join(self.dir, "state.json"), "w") as f:
            json.dump({"modes": self.modes, "gateways": self.gateways}, f)
        for role in ("inet", "ra", "rb", "ha", "hb"):
            run(["ip", "netns", "add", self.ns(role)])
            run(["ip", "-n", self.ns(role), "link", "set", "lo", "up"])
        # The internet: one bridge that joins both WANs and the STUN server.
        inet = self.ns("inet")
        run(["ip", "-n", inet, "link", "add", "bridge", "type", "bridge"])
        run(["ip", "-n", inet, "link", "set", "bridge", "up"])
        for address in STUN_ADDRESSES:
            run(["ip", "-n", inet, "addr", "add", f"{address}/24", "dev", "bridge"])
        for side in ("a", "b"):
            self._build_side(side)
        # A public host's LAN is reached through its router, from everywhere.
        for side, mode in self.modes.items():
            if mode != "none":
                continue
            via = SIDES[side]["wan"]
            for role in ["inet"] + [f"r{o}" for o in ("a", "b") if o != side]:
                run(["ip", "-n", self.ns(role), "route", "add", SIDES[side]["lan"], "via", via])
        self._start_stun()
        for side in ("a", "b"):
            if self.gateways[side]:
                self._start_gateway(side)

    def _build_side(self, side):
        s = SIDES[side]
        router, host, inet = self.ns(f"r{side}"), self.ns(f"h{side}"), self.ns("inet")
        # Interface names are per namespace, so fixed short names serve every lab.
        run(["ip", "-n", router, "link", "add", "wan", "type", "veth", "peer", "name", f"r{side}", "netns", inet])
        run(["ip", "-n", inet, "link", "set", f"r{side}", "master", "bridge"])
        run(["ip", "-n", inet, "link", "set", f"r{side}", "up"])
        run(["ip", "-n", router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", host])
        prefix_len = s["lan"].split("/")[1]
        for ns, dev, cidr in ((router, "wan", f"{s['wan']}/24"), (router, "lan", f"{s['router_lan']}/{prefix_len}"),
                              (host, "eth0", f"{s['host']}/{prefix_len}")):
            run(["ip", "-n", ns, "addr", "add", cidr, "dev", dev])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", host, "route", "add", "default", "via", s["router_lan"]])
        self.run_in(f"r{side}", ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        self.run_in(f"r{side}", ["nft", "-f", "-"], input_text=router_ruleset(self.modes[side], side))

    def _daemon(self, name, role, argv):
        log = open(os.path.join(self.dir, f"{name}.log"), "ab")
        try:
            self.daemons[name] = subprocess.Popen(self.exec_argv(role, argv), stdin=subprocess.DEVNULL, stdout=log,
                                                  stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()
        return self.daemons[name]

    def _start_stun(self):
        # STUN only, with every file it could write kept in the lab's folder;
        # the empty configuration keeps the system's out.
        conf = os.path.join(self.dir, "turnserver.conf")
        open(conf, "w").close()
        argv = ["turnserver", "-c", conf, "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-p", str(STUN_PORT),
                "--no-stdout-log", "--log-file=/dev/null", "--pidfile", os.path.join(self.dir, "turnserver.pid"),
                "--userdb", os.path.join(self.dir, "turndb"), "-z"]
        for address in STUN_ADDRESSES:
            argv += ["-L", address]
        server = self._daemon("turnserver", "inet", argv)
        if not wait_for(lambda: server.poll() is not None or (self.udp_bound("inet", STUN_PORT) and
                                                               self.udp_bound("inet", STUN_ALT_PORT)), READY_WAIT):
            raise LabError("the STUN server did not start")
        if server.poll() is not None:
            raise LabError(f"the STUN server exited with status {server.returncode}")

    def _start_gateway(self, side):
        kind = gateway_kind(self.gateways[side])
        conf = os.path.join(self.dir, f"miniupnpd-{side}.conf")
        with open(conf, "w") as f:
            f.write(gateway_config(side, "7a" if side == "a" else "7b", kind))
        daemon = self._daemon(f"miniupnpd-{side}", f"r{side}", ["miniupnpd", "-f", conf, "-d", "-P",
                                                                os.path.join(self.dir, f"miniupnpd-{side}.pid")])
        # It serves once its STUN test is done: HTTP first, then NAT-PMP/PCP.
        role = f"r{side}"
        ready = wait_for(lambda: daemon.poll() is not None or (self.tcp_listening(role, GATEWAY_HTTP_PORT) and
                                                               (kind == "upnp" or self.udp_bound(role, PCP_PORT))),
                         READY_WAIT)
        if not ready or daemon.poll() is not None:
            raise LabError(f"the gateway of router {side} did not start:\n{self.log(f'miniupnpd-{side}')}")

    def udp_bound(self, role, port):
        tables = [self.run_in(role, ["cat", f"/proc/net/{t}"], check=False) for t in ("udp", "udp6")]
        return any(proc_table_has_port(t, port) for t in tables)

    def tcp_listening(self, role, port):
        tables = [self.run_in(role, ["cat", f"/proc/net/{t}"], check=False) for t in ("tcp", "tcp6")]
        return any(proc_table_has_port(t, port, "0A") for t in tables)

    def conntrack(self, side):
        """Router `side`'s connection tracking entries as (original, reply)
        tuples, each a dict with "src", "dst", "sport" and "dport"; empty
        when the table cannot be read."""
        table = self.run_in(f"r{side}", ["cat", "/proc/net/nf_conntrack"], check=False)
        entries = []
        for line in table.splitlines():
            # Each line lists the original tuple, then the reply tuple, with
            # the same keys.
            words = [w for w in line.split() if "=" in w]
            if len(words) >= 8:
                entries.append((dict(w.split("=", 1) for w in words[:4]), dict(w.split("=", 1) for w in words[4:8])))
        return entries

    def stun_mapped_ports(self, side, local_port):
        """The external ports router `side` gave the flows from its host's
        local_port to the STUN servers (they tell observed from predicted
        candidates); None when the table cannot be read."""
        if self.modes[side] == "none":
            return {local_port}
        entries = self.conntrack(side)
        if not entries:
            return None
        return {int(reply["dport"]) for orig, reply in entries
                if orig.get("src") == SIDES[side]["host"] and orig.get("sport") == str(local_port)
                and orig.get("dst") in STUN_ADDRESSES and orig.get("dport") == str(STUN_PORT)}

    def watch_udp(self, side, port):
        """Starts counting, per source, the datagrams that reach host
        `side` on UDP port (as they arrive, before any filter)."""
        ruleset = f"""table inet natlab_watch
delete table inet natlab_watch
table inet natlab_watch {{
  set sources {{
    type ipv4_addr . inet_service
    flags dynamic
    size 4096
    counter
  }}
  chain prerouting {{
    type filter hook prerouting priority raw; policy accept;
    iifname != "lo" udp dport {port} update @sources {{ ip saddr . udp sport }}
  }}
}}
"""
        self.run_in(f"h{side}", ["nft", "-f", "-"], input_text=ruleset)

    def watched(self, side):
        """What watch_udp counted: {"ip:port": packets}."""
        out = self.run_in(f"h{side}", ["nft", "list", "set", "inet", "natlab_watch", "sources"], check=False)
        counts = {}
        for m in re.finditer(r"([0-9.]+) \. (\d+) counter packets (\d+)", out):
            counts[f"{m.group(1)}:{m.group(2)}"] = int(m.group(3))
        return counts

    def log(self, name):
        try:
            with open(os.path.join(self.dir, f"{name}.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # ---- tearing down

    def down(self):
        down(self.prefix, self.daemons)
        self.daemons = {}

    # ---- self-check

    def check(self, report=print):
        """Verifies every router's behaviour from its host. Raises LabError
        naming the first check that fails; report() receives one line per
        passed check."""
        for side in ("a", "b"):
            self._check_nat(side, report)
            if self.gateways[side]:
                self._check_gateway(side, report)

    def _check_nat(self, side, report):
        s, mode = SIDES[side], self.modes[side]
        servers = [f"{a}:{STUN_PORT}" for a in STUN_ADDRESSES]
        probe = subprocess.Popen(self.proto_argv(f"h{side}", ["binding", *servers, "--wait", "2", "--listen", "1.5"]),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = json.loads(probe.stdout.readline() or "null")
            if not first or None in first["mapped"]:
                raise LabError(f"router {side} ({mode}): STUN from host {side} got {first}")
            # From the internet, a sender the host never talked to aims at
            # the mapped port: only a public host may hear it.
            ip, port = first["mapped"][0].rsplit(":", 1)
            run(self.proto_argv("inet", ["send", ip, port, "unsolicited"]), timeout=10)
            second = json.loads(probe.stdout.readline() or "null")
            probe.wait(timeout=10)
        except (subprocess.TimeoutExpired, ValueError) as err:
            raise LabError(f"router {side}: STUN self-check failed: {err}") from None
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
        local = first["local_port"]
        (ip1, p1), (ip2, p2) = [(m.rsplit(":", 1)[0], int(m.rsplit(":", 1)[1])) for m in first["mapped"]]
        want_ip = s["host"] if mode == "none" else s["wan"]
        problems = []
        if ip1 != want_ip or ip2 != want_ip:
            problems.append(f"mapped addresses {ip1}, {ip2}, expected {want_ip}")
        if mode in ("cone", "none") and not (p1 == p2 == local):
            problems.append(f"ports {p1}, {p2} for local port {local}, expected the local port twice")
        if mode == "symmetric-sequential":
            pool = range(s["first_port"], s["first_port"] + SEQUENTIAL_PORTS)
            if p2 != p1 + 1 or p1 not in pool:
                problems.append(f"ports {p1}, {p2}, expected two consecutive ports of {pool.start}-{pool.stop - 1}")
        if mode == "symmetric-random" and p1 == p2:
            problems.append(f"the same port {p1} for two destinations")
        heard = bool(second and second.get("unsolicited"))
        if heard != (mode == "none"):
            problems.append("an unsolicited datagram " + ("got through" if heard else "was dropped"))
        if problems:
            raise LabError(f"router {side} ({mode}): " + "; ".join(problems))
        filt = "open" if mode == "none" else "unsolicited input dropped"
        report(f"router {side} {mode}: local port {local} seen as {first['mapped'][0]} and "
               f"{first['mapped'][1]}; {filt}")

    def _check_gateway(self, side, report):
        s = SIDES[side]
        role = f"r{side}"
        if not self.tcp_listening(role, GATEWAY_HTTP_PORT):
            raise LabError(f"gateway {side}: UPnP IGD does not listen on port {GATEWAY_HTTP_PORT}")
        if gateway_kind(self.gateways[side]) == "upnp":
            if self.udp_bound(role, PCP_PORT):
                raise LabError(f"gateway {side}: UPnP IGD only, yet port {PCP_PORT} (NAT-PMP, PCP) is bound")
            report(f"gateway {side}: UPnP IGD only, listening on port {GATEWAY_HTTP_PORT}; port {PCP_PORT} unbound")
            return
        out = run(self.proto_argv(f"h{side}", ["natpmp-address", s["router_lan"]]), timeout=10)
        answer = json.loads(out.splitlines()[-1])
        if answer.get("result") != 0 or answer.get("address") != s["wan"]:
            raise LabError(f"gateway {side}: NAT-PMP public address answer {answer}")
        mapper = subprocess.Popen(self.proto_argv(f"h{side}", ["pcp-map", s["router_lan"], "--listen", "3"]),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            mapped = json.loads(mapper.stdout.readline() or "null")
            if not mapped or mapped.get("result") != 0:
                raise LabError(f"gateway {side}: PCP MAP answer {mapped}\n{self.log(f'miniupnpd-{side}')}")
            ip, port = mapped["external"].rsplit(":", 1)
            run(self.proto_argv("inet", ["send", ip, port, "through-the-mapping"]), timeout=10)
            received = json.loads(mapper.stdout.readline() or "null")
            deleted = json.loads(mapper.stdout.readline() or "null")
            mapper.wait(timeout=10)
        except (subprocess.TimeoutExpired, ValueError) as err:
            raise LabError(f"gateway {side}: PCP self-check failed: {err}") from None
        finally:
            if mapper.poll() is None:
                mapper.kill()
                mapper.wait()
        if not received or not received.get("received"):
            raise LabError(f"gateway {side}: nothing arrived through the PCP mapping {mapped['external']}")
        if not deleted or deleted.get("deleted") != 0:
            raise LabError(f"gateway {side}: PCP delete answer {deleted}")
        report(f"gateway {side}: NAT-PMP says {answer['address']}; PCP mapped port {mapped['internal_port']} to "
               f"{mapped['external']}, forwarded a datagram from {received['received']['from']}, deleted it")


def down_namespace(name):
    """Ends whatever runs in one namespace and deletes it."""
    for pid in run(["ip", "netns", "pids", name], timeout=10, check=False).split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run(["ip", "netns", "delete", name], timeout=10, check=False)


def down(prefix, daemons=None):
    """Removes every namespace of the lab (ending what runs inside), and
    its folder. Works from names alone, so it also cleans a partial up."""
    for popen in (daemons or {}).values():
        if popen.poll() is None:
            popen.terminate()
    names = lab_namespaces(prefix)
    for name in names:
        pids = run(["ip", "netns", "pids", name], timeout=10, check=False).split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass
    for name in names:
        gone = wait_for(lambda: not run(["ip", "netns", "pids", name], timeout=10, check=False).split(), 3.0)
        if not gone:
            for pid in run(["ip", "netns", "pids", name], timeout=10, check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        run(["ip", "netns", "delete", name], timeout=10, check=False)
    for popen in (daemons or {}).values():
        try:
            popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            popen.kill()
            popen.wait()
    shutil.rmtree(state_dir(prefix), ignore_errors=True)
    left = lab_namespaces(prefix)
    if left:
        raise LabError(f"namespaces left behind: {', '.join(left)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("up", help="build a lab")
    p.add_argument("--prefix", help="name prefix (default: unique per run)")
    p.add_argument("--a", choices=MODES, default="cone", help="router a's behaviour")
    p.add_argument("--b", choices=MODES, default="cone", help="router b's behaviour")
    for side in ("a", "b"):
        p.add_argument(f"--gateway-{side}", nargs="?", const="all", default=None, choices=GATEWAY_KINDS,
                       metavar="KIND", help=f"run a gateway daemon on router {side}: all protocols (the default) or "
                                            "upnp (UPnP IGD alone)")
    p.add_argument("--check", action="store_true", help="run the self-check after building")
    p = sub.add_parser("check", help="self-check a lab")
    p.add_argument("prefix")
    p = sub.add_parser("exec", help="run a command in a lab namespace")
    p.add_argument("prefix")
    p.add_argument("role", choices=("inet", "ra", "rb", "ha", "hb"))
    p.add_argument("argv", nargs=argparse.REMAINDER)
    p = sub.add_parser("down", help="remove a lab")
    p.add_argument("prefix")
    args = parser.parse_args(argv)

    try:
        if args.command == "up":
            lab = Lab.up(args.prefix, args.a, args.b, args.gateway_a, args.gateway_b)
            if args.check:
                try:
                    lab.check(report=lambda line: print(f"ok: {line}", file=sys.stderr))
                except LabError:
                    lab.down()
                    raise
            print(lab.prefix)
        elif args.command == "check":
            Lab.load(args.prefix).check(report=lambda line: print(f"ok: {line}"))
            print("lab check passed")
        elif args.command == "exec":
            command = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
            if not command:
                parser.error("exec needs a command")
            lab = Lab.load(args.prefix)
            os.execvp("ip", lab.exec_argv(args.role, command))
        elif args.command == "down":
            down(args.prefix)
    except LabError as err:
        print(f"natlab: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
