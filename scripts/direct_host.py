#!/usr/bin/env python3
"""A small host for two direct engines in a NAT lab.

Plays what a host application does: starts one engine per lab host (inside
its namespace), says hello, starts a session towards the other side, relays
every descriptor one engine publishes ("native-direct-signal-v1") to the
other as "native-direct-remote-signal-v1", and collects the statuses, the
selected route and the loopback relay's credentials. Afterwards it can move
messages through both loopback relays with the lab's TURN client, and it
closes both engines, checking that each exits with status 0 and has written
nothing to standard error.

Used by the NAT matrix (nat_matrix.py), its end-to-end tests and the demo.
"""

import json
import os
import queue
import secrets
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_ENGINE = os.path.join(ROOT, "build", "bin", "orbelune-direct")
GATE_ENV = {"ORBELUNE_DIRECT_ONLY": "1", "ORBELUNE_NO_RELAY": "1", "ORBELUNE_CONTROL_TRANSPORT": "stdio"}
PEER_IDS = {"a": "peer-a", "b": "peer-b"}
OTHER = {"a": "b", "b": "a"}
SESSION_SECONDS = 90  # the start's expiry; the engine allows at most 120


# The words of the control protocol, spelled once.
class MessageType:
    HELLO = "direct-shell-hello-v1"
    START = "native-direct-start-v1"
    REMOTE_SIGNAL = "native-direct-remote-signal-v1"
    RETIRE = "native-direct-retire-v1"
    STATUS_REQUEST = "native-direct-status-request-v1"
    HELLO_ACK = "direct-shell-hello-ack-v1"
    STATUS = "native-direct-status-v1"
    PEER_STATUS = "native-direct-peer-status-v1"
    SIGNAL = "native-direct-signal-v1"
    LOOPBACK_ICE = "native-direct-loopback-ice-v1"


class Member:
    V = "v"
    TYPE = "type"
    TOKEN = "token"
    PLATFORM = "platform"
    ENGINE = "engine"
    POLICY = "policy"
    VERSION = "version"
    STATE = "state"
    FROM = "from"
    TO = "to"
    FROM_INCARNATION_ID = "fromIncarnationId"
    TO_INCARNATION_ID = "toIncarnationId"
    ATTEMPT_TOKEN = "attemptToken"
    GENERATION = "generation"
    EXPIRES_AT = "expiresAt"
    EVENT_ID = "eventId"
    CAPABILITY = "capability"
    ENDPOINTS = "endpoints"
    STUN_URLS = "stunUrls"
    EXTENSIONS = "extensions"
    PEER_ID = "peerId"
    SIGNAL = "signal"
    STATUS = "status"
    REASON = "reason"
    SELECTED_REMOTE_ENDPOINT = "selectedRemoteEndpoint"
    CREDENTIALS = "credentials"
    ADVERTISED_LOCAL_ENDPOINT = "advertisedLocalEndpoint"
    ADDRESS = "address"
    PORT = "port"
    TRANSPORT = "transport"
    MAPPING_PROTOCOL = "mappingProtocol"
    USERNAME = "username"
    PASSWORD = "password"


class State:
    DESCRIPTOR = "descriptor"
    PROBE_SELECTED = "probe-selected"
    RETIRE = "retire"


class Status:
    ATTESTED = "attested"
    PROBING = "probing"
    CONNECTED = "connected"
    UNAVAILABLE = "unavailable"


ENGINE_NAME = "orbelune-native-direct"
POLICY = "direct-only"


class HostError(Exception):
    pass


def now_ms():
    return int(time.time() * 1000)


def endpoint_text(e):
    mapping = f" ({e['mappingProtocol']})" if e.get(Member.MAPPING_PROTOCOL) else ""
    return f"{e['type']} {e['address']}:{e['port']}{mapping}"


def endpoint_key(e):
    address = f"[{e['address']}]" if ":" in e[Member.ADDRESS] else e[Member.ADDRESS]
    return f"{address}:{e['port']}"


class Engine:
    """One engine process, driven over its standard streams. Every event
    line goes, with its arrival time, to the shared queue as (side, time,
    event); a line that is not JSON arrives as {"unparsable": text}, the end
    of output as None."""

    def __init__(self, side, program, prefix, events):
        self.side = side
        self.token = secrets.token_urlsafe(32)  # 43 characters of A-Z a-z 0-9 _ -
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), **GATE_ENV}
        command = [program] if isinstance(program, str) else list(program)
        self.proc = subprocess.Popen(list(prefix) + command, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr = b""
        threading.Thread(target=self._read_out, args=(events,), daemon=True).start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read_out(self, events):
        for line in self.proc.stdout:
            text = line.decode(errors="replace").rstrip("\n")
            try:
                event = json.loads(text)
            except ValueError:
                event = {"unparsable": text}
            events.put((self.side, time.monotonic(), event))
        events.put((self.side, time.monotonic(), None))

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def send(self, message):
        line = json.dumps({**message, Member.TOKEN: self.token} if message.get(Member.TYPE) != MessageType.HELLO
                          else message, separators=(",", ":"))
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise HostError(f"engine {self.side} stopped reading its input") from None
        return time.monotonic()

    def close(self, timeout=10):
        """Closes standard input and waits for the exit; returns a problem
        text, or None when the engine exited with 0 and a silent stderr."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "did not exit after its input closed"
        self._err_reader.join(timeout=5)
        if self.proc.returncode != 0:
            return f"exit status {self.proc.returncode}"
        if self.stderr:
            return f"wrote to standard error: {self.stderr[:400]!r}"
        return None


class SideResult:
    def __init__(self, side):
        self.side = side
        self.status = "pending"  # then "connected" or "unavailable"
        self.reason = None
        self.descriptor = None  # the published descriptor (state "descriptor")
        self.selected = None  # the "probe-selected" descriptor
        self.ice = None  # the "native-direct-loopback-ice-v1" event
        self.stun_ports = None  # ports the STUN servers saw, when the lab can tell
        self.t_start = None
        self.t_published = None
        self.t_remote = None  # when the peer's descriptor was handed to this engine
        self.t_connected = None
        self.exit_problem = None

    def connect_ms(self):
        if self.t_connected is None or self.t_remote is None:
            return None
        return int((self.t_connected - self.t_remote) * 1000)


class PairResult:
    def __init__(self):
        self.sides = {"a": SideResult("a"), "b": SideResult("b")}
        self.error = None  # a host-side failure (no event in time, engine died, ...)
        self.relay = None  # result of relay_exchange

    def connected(self):
        return all(s.status == Status.CONNECTED for s in self.sides.values())

    def connect_ms(self):
        times = [s.connect_ms() for s in self.sides.values()]
        return None if None in times else max(times)


def kind_of(endpoint, descriptor, stun_ports):
    """How an address of one side came about, judged from that side's
    published descriptor: "host", "srflx", "predicted srflx" (a srflx port
    no STUN server saw), "port-map", or "peer-reflexive" when the address is
    none of the published candidates."""
    if endpoint is None or descriptor is None:
        return "?"
    for e in descriptor.get(Member.ENDPOINTS, []):
        if endpoint_key(e) != endpoint_key(endpoint):
            continue
        if e[Member.TYPE] == "srflx" and stun_ports is not None and e[Member.PORT] not in stun_ports:
            return "predicted srflx"
        return e[Member.TYPE]
    return "peer-reflexive"


def pair_kinds(result):
    """(kind of a's address that b selected, kind of b's address that a
    selected), each judged against its owner's published descriptor."""
    kinds = {}
    for side in ("a", "b"):
        other = result.sides[OTHER[side]]
        seen = other.ice[Member.SELECTED_REMOTE_ENDPOINT] if other.ice else None
        mine = result.sides[side]
        kinds[side] = kind_of(seen, mine.descriptor, mine.stun_ports)
    return kinds["a"], kinds["b"]


class Host:
    """Runs one attempt between the lab's two hosts."""

    def __init__(self, lab, program=DEFAULT_ENGINE, progress=None, signal_delay=None, extensions=()):
        """program: the engine's path, or the words that start it inside a
        lab host (a chroot, an emulator before the path).
        signal_delay: {side: seconds} by which the host holds back the
        signals it hands to that side, as a slow signalling path would.
        extensions: the names both starts carry ("port-spray"); none by
        default, as a host that knows of none."""
        self.lab = lab
        self.extensions = list(extensions)
        self.program = program
        self.progress = progress or (lambda side, text: None)
        self.signal_delay = dict(signal_delay or {})
        self.held = []  # (due time, sending side, event) not yet relayed
        self.events = queue.Queue()
        self.engines = {}
        self.result = PairResult()

    def run(self, timeout=60):
        """Starts both sessions and relays until both have ended (connected
        or unavailable) or timeout passes. Returns the PairResult; the
        engines keep running (and their relays serving) until close()."""
        try:
            self._run(timeout)
        except HostError as err:
            self.result.error = str(err)
        return self.result

    def _run(self, timeout):
        deadline = time.monotonic() + timeout
        for side in ("a", "b"):
            self.engines[side] = Engine(side, self.program, self.lab.exec_argv(f"h{side}", []), self.events)
        for side, engine in self.engines.items():
            engine.send({Member.V: 1, Member.TYPE: MessageType.HELLO, Member.TOKEN: engine.token,
                         Member.PLATFORM: "desktop", Member.ENGINE: ENGINE_NAME, Member.POLICY: POLICY})
        acked = set()
        while len(acked) < 2:
            got = self._next(deadline, "the hello acknowledgements", deadline)
            if got is None:
                continue
            side, _, event = got
            if event.get(Member.TYPE) != MessageType.HELLO_ACK:
                raise HostError(f"engine {side} answered the hello with {event}")
            acked.add(side)
            self.progress(side, f"hello acknowledged: {event.get('engine')} {event.get('version')}, "
                                f"policy {event.get('policy')}")
        incarnations = {s: "inc-" + secrets.token_hex(8) for s in ("a", "b")}
        expires = now_ms() + SESSION_SECONDS * 1000
        for side, engine in self.engines.items():
            other = OTHER[side]
            start = {
                Member.V: 1, Member.TYPE: MessageType.START, Member.STATE: State.DESCRIPTOR,
                Member.FROM: PEER_IDS[side], Member.TO: PEER_IDS[other],
                Member.FROM_INCARNATION_ID: incarnations[side], Member.TO_INCARNATION_ID: incarnations[other],
                Member.ATTEMPT_TOKEN: "attempt-" + secrets.token_hex(8), Member.GENERATION: 1,
                Member.EXPIRES_AT: expires, Member.EVENT_ID: "event-" + secrets.token_hex(8),
                Member.CAPABILITY: secrets.token_urlsafe(32), Member.STUN_URLS: self.lab.stun_urls()}
            if self.extensions:
                start[Member.EXTENSIONS] = self.extensions
            self.result.sides[side].t_start = engine.send(start)
        while not all(s.status != "pending" for s in self.result.sides.values()):
            while self.held and self.held[0][0] <= time.monotonic():
                _, side, event = self.held.pop(0)
                self._relay(side, event)
            wake = min(deadline, self.held[0][0]) if self.held else deadline
            got = self._next(deadline, "the end of both sessions", wake)
            if got is not None:
                self._handle(*got)
        for side in ("a", "b"):
            self._learn_stun_ports(side)

    def _next(self, deadline, waiting_for, wake):
        """The next event, or None when `wake` (before the deadline) comes
        first."""
        try:
            side, t, event = self.events.get(timeout=max(wake - time.monotonic(), 0.001))
        except queue.Empty:
            if time.monotonic() < deadline:
                return None
            raise HostError(f"timed out waiting for {waiting_for}") from None
        if event is None:
            raise HostError(f"engine {side} closed its output")
        if "unparsable" in event:
            raise HostError(f"engine {side} wrote a line that is not JSON: {event['unparsable'][:200]!r}")
        if event.get(Member.TOKEN) != self.engines[side].token:
            raise HostError(f"engine {side} wrote an event without its token: {event}")
        return side, t, event

    def _handle(self, side, t, event):
        me = self.result.sides[side]
        kind = event.get(Member.TYPE)
        if kind == MessageType.PEER_STATUS:
            status, reason = event[Member.STATUS], event[Member.REASON]
            if status == Status.PROBING and me.t_published is None:
                self.progress(side, "gathering candidates: STUN " + ", ".join(self.lab.stun_urls()) +
                              ", gateway discovery")
            elif status == Status.PROBING:
                self.progress(side, f"probing the peer's {len(self._peer_endpoints(side))} candidates")
            elif status == Status.CONNECTED:
                me.status, me.t_connected = Status.CONNECTED, t
                self._report_connected(side)
            elif status == Status.UNAVAILABLE:
                me.status, me.reason = Status.UNAVAILABLE, reason
                self.progress(side, f"unavailable: {reason}")
        elif kind == MessageType.SIGNAL:
            descriptor = event[Member.SIGNAL]
            if descriptor.get(Member.STATE) == State.DESCRIPTOR:
                me.descriptor, me.t_published = descriptor, t
                listing = ", ".join(endpoint_text(e) for e in descriptor.get(Member.ENDPOINTS, []))
                self.progress(side, f"descriptor published with {len(descriptor.get('endpoints', []))} "
                                    f"candidates: {listing}")
            elif descriptor.get(Member.STATE) == State.PROBE_SELECTED:
                me.selected = descriptor
            delay = self.signal_delay.get(OTHER[side], 0)
            if delay > 0:
                self.held.append((time.monotonic() + delay, side, event))
                self.held.sort(key=lambda h: h[0])
            else:
                self._relay(side, event)
        elif kind == MessageType.LOOPBACK_ICE:
            me.ice = event

    def _relay(self, side, event):
        """What a host does with a signal: hand it to the peer's engine."""
        other = OTHER[side]
        sent = self.engines[other].send({Member.V: 1, Member.TYPE: MessageType.REMOTE_SIGNAL,
                                         Member.PEER_ID: PEER_IDS[side],
                                         Member.GENERATION: event[Member.GENERATION],
                                         Member.SIGNAL: event[Member.SIGNAL]})
        if event[Member.SIGNAL].get(Member.STATE) == State.DESCRIPTOR:
            self.result.sides[other].t_remote = sent
            self.progress("host", f"relayed {side}'s descriptor to {other}")

    def _peer_endpoints(self, side):
        peer = self.result.sides[OTHER[side]].descriptor
        return peer.get(Member.ENDPOINTS, []) if peer else []

    def _learn_stun_ports(self, side):
        """Reads, once, the external ports the STUN servers saw for this
        side's socket from its router's connection tracking (None when
        unknown). Slow next to the engines, so never before a relay."""
        me = self.result.sides[side]
        if me.stun_ports is not None or me.descriptor is None:
            return me.stun_ports
        ports = {e[Member.PORT] for e in me.descriptor.get(Member.ENDPOINTS, []) if e[Member.TYPE] == "host"}
        if len(ports) == 1:
            me.stun_ports = self.lab.stun_mapped_ports(side, ports.pop())
        return me.stun_ports

    def _report_connected(self, side):
        me = self.result.sides[side]
        if me.ice is None:
            self.progress(side, "connected (no loopback event before the status)")
            return
        ice = me.ice
        peer = self.result.sides[OTHER[side]]
        remote_kind = kind_of(ice[Member.SELECTED_REMOTE_ENDPOINT], peer.descriptor,
                              self._learn_stun_ports(peer.side))
        c = ice[Member.CREDENTIALS]
        self.progress(side, f"connected {me.connect_ms()} ms after the peer's descriptor arrived: "
                            f"local {endpoint_text(ice['advertisedLocalEndpoint'])}, remote "
                            f"{endpoint_text(ice['selectedRemoteEndpoint'])} (the peer's {remote_kind}); "
                            f"loopback relay {c['address']}:{c['port']}")

    def relay_exchange(self, duration=8.0):
        """Moves messages both ways through the two loopback relays: in each
        host namespace a TURN client allocates on its own engine's relay,
        permits the peer its engine selected, and sends until it has heard
        the other side. Stores and returns {side: client result}."""
        clients = {}
        if any(self.result.sides[side].ice is None for side in ("a", "b")):
            return None
        ports = {side: self._engine_port(side) for side in ("a", "b")}
        for side, port in ports.items():
            if port is not None:
                self.lab.watch_udp(side, port)
        for side in ("a", "b"):
            ice = self.result.sides[side].ice
            c, peer = ice[Member.CREDENTIALS], ice[Member.SELECTED_REMOTE_ENDPOINT]
            clients[side] = subprocess.Popen(self.lab.proto_argv(f"h{side}", [
                "turn", "--server", f"{c['address']}:{c['port']}", f"--username={c['username']}",
                f"--password={c['password']}", "--realm", "orbelune-native-direct",
                "--peer", endpoint_key(peer), "--message", f"hello from {side}", "--duration", str(duration)]),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        results = {}
        for side, proc in clients.items():
            try:
                out, err = proc.communicate(timeout=duration + 10)
                lines = [json.loads(line) for line in out.splitlines() if line.strip()]
                results[side] = lines[-1] if lines else {"error": f"no output: {err.strip()[:300]}"}
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                results[side] = {"error": "TURN client did not finish"}
            except ValueError:
                results[side] = {"error": "TURN client output is not JSON"}
            # What reached the engine's socket, by source: tells a datagram
            # the relay dropped from one that never arrived.
            results[side]["arrived"] = self.lab.watched(side) if ports[side] is not None else {}
        self.result.relay = results
        return results

    def _engine_port(self, side):
        """The local port of the engine's socket: that of its host candidates."""
        descriptor = self.result.sides[side].descriptor or {}
        ports = {e[Member.PORT] for e in descriptor.get(Member.ENDPOINTS, []) if e[Member.TYPE] == "host"}
        return ports.pop() if len(ports) == 1 else None

    def close(self):
        """Ends both engines by closing their input; records any problem."""
        for side, engine in self.engines.items():
            self.result.sides[side].exit_problem = engine.close()
        self.engines = {}


def relay_ok(results):
    return bool(results) and all(r.get("received") and not r.get("error") for r in results.values())


if __name__ == "__main__":
    sys.exit("direct_host.py is a module: use scripts/nat_matrix.py or scripts/demo.py")
