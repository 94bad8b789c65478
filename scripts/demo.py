#!/usr/bin/env python3
"""Two engines build a direct route to each other, and carry messages over it.

The demo plays two hosts, alice and bob. Each runs build/bin/orbelune-direct
inside a network namespace of its own (192.0.2.1 and 192.0.2.2, joined by a
veth pair, no route out), next to a small STUN server. Each host starts a
session for the other, relays every descriptor its engine publishes to the
other engine, waits until both engines report "connected", and then sends a
few messages through its engine's loopback TURN relay with a small TURN
client; the other host reads them from its own relay. Finally both engines are
closed, and must exit with status 0 without writing to standard error.

Needs root (network namespaces); without it the demo says so and stops. Ends
within a minute with a success or failure line; exits non-zero on failure.
"""

import ctypes
import hashlib
import hmac
import json
import os
import secrets
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.environ.get("ORBELUNE_ENGINE", os.path.join(ROOT, "build", "bin", "orbelune-direct"))
WAIT_SECONDS = 15       # for any one event
TOTAL_SECONDS = 55      # for the whole demo
MESSAGES = 3            # each way
STARTED = time.monotonic()


def say(text):
    print(f"[{time.monotonic() - STARTED:6.2f}s] {text}", flush=True)


class DemoFailure(Exception):
    pass


def fail(text):
    raise DemoFailure(text)


# --- network namespaces ------------------------------------------------------

CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


def run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        fail(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


def in_namespace(ns, work):
    """Runs work() on a thread that has joined the namespace; sockets it makes
    stay there whichever thread uses them later."""
    result = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            result["value"] = work()
        except Exception as e:  # handed to the caller's thread
            result["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in result:
        fail(f"in namespace {ns}: {result['error']}")
    return result["value"]


def udp_socket_in(ns, host, port):
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, port))
        return s
    return in_namespace(ns, make)


# --- STUN and TURN messages (RFC 8489, RFC 8656) -----------------------------

COOKIE = 0x2112A442
BINDING_REQUEST, BINDING_SUCCESS = 0x0001, 0x0101
ALLOCATE_REQUEST, ALLOCATE_SUCCESS = 0x0003, 0x0103
PERMISSION_REQUEST, PERMISSION_SUCCESS = 0x0008, 0x0108
SEND_INDICATION, DATA_INDICATION = 0x0016, 0x0017
ATTR_USERNAME, ATTR_INTEGRITY, ATTR_ERROR = 0x0006, 0x0008, 0x0009
ATTR_PEER, ATTR_DATA, ATTR_REALM, ATTR_NONCE = 0x0012, 0x0013, 0x0014, 0x0015
ATTR_RELAYED, ATTR_TRANSPORT, ATTR_MAPPED = 0x0016, 0x0019, 0x0020


def xor_address(host, port):
    addr = struct.unpack("!I", socket.inet_aton(host))[0] ^ COOKIE
    return struct.pack("!BBHI", 0, 1, port ^ (COOKIE >> 16), addr)


def read_xor_address(value):
    _, family, port, addr = struct.unpack("!BBHI", value[:8])
    if family != 1:
        return None
    return socket.inet_ntoa(struct.pack("!I", addr ^ COOKIE)), port ^ (COOKIE >> 16)


def attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def message(kind, tid, attributes, key=None):
    body = b"".join(attribute(k, v) for k, v in attributes)
    if key is not None:
        # MESSAGE-INTEGRITY covers the header with the length it will have.
        head = struct.pack("!HHI", kind, len(body) + 24, COOKIE) + tid
        body += attribute(ATTR_INTEGRITY, hmac.new(key, head + body, hashlib.sha1).digest())
    return struct.pack("!HHI", kind, len(body), COOKIE) + tid + body


def parse(datagram):
    if len(datagram) < 20:
        return None
    kind, length, cookie = struct.unpack("!HHI", datagram[:8])
    if cookie != COOKIE or len(datagram) < 20 + length:
        return None
    attrs, at = {}, 20
    while at + 4 <= 20 + length:
        k, n = struct.unpack("!HH", datagram[at:at + 4])
        attrs.setdefault(k, datagram[at + 4:at + 4 + n])
        at += 4 + n + (-n % 4)
    return kind, datagram[8:20], attrs


class StunServer:
    """Answers Binding requests with the source address it sees."""

    def __init__(self, ns, host, port=3478):
        self.sock = udp_socket_in(ns, host, port)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            m = parse(data)
            if m and m[0] == BINDING_REQUEST:
                self.sock.sendto(message(BINDING_SUCCESS, m[1], [(ATTR_MAPPED, xor_address(*source))]), source)

    def close(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


class TurnClient:
    """The long-term credential dance, one UDP allocation, a permission, Send
    and Data indications: enough to relay a few messages."""

    def __init__(self, ns, credentials):
        self.server = (credentials["address"], credentials["port"])
        self.username = credentials["username"].encode()
        self.password = credentials["password"].encode()
        self.sock = udp_socket_in(ns, "127.0.0.1", 0)
        self.realm = self.nonce = self.key = None

    def call(self, kind, attributes, authenticate=True):
        tid = secrets.token_bytes(12)
        if authenticate:
            attributes = attributes + [(ATTR_USERNAME, self.username), (ATTR_REALM, self.realm),
                                       (ATTR_NONCE, self.nonce)]
        self.sock.sendto(message(kind, tid, attributes, self.key if authenticate else None), self.server)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                break
            m = parse(data)
            if m and m[1] == tid:
                return m
        fail("the loopback relay did not answer")

    def allocate(self):
        transport = [(ATTR_TRANSPORT, struct.pack("!B3x", 17))]
        kind, _, attrs = self.call(ALLOCATE_REQUEST, transport, authenticate=False)
        if ATTR_REALM not in attrs or ATTR_NONCE not in attrs:
            fail("the relay did not ask for credentials")
        self.realm, self.nonce = attrs[ATTR_REALM], attrs[ATTR_NONCE]
        self.key = hashlib.md5(self.username + b":" + self.realm + b":" + self.password).digest()
        kind, _, attrs = self.call(ALLOCATE_REQUEST, transport)
        if kind != ALLOCATE_SUCCESS:
            fail(f"allocation refused: {error_text(attrs)}")
        return read_xor_address(attrs[ATTR_RELAYED])

    def permit(self, peer):
        kind, _, attrs = self.call(PERMISSION_REQUEST, [(ATTR_PEER, xor_address(*peer))])
        if kind != PERMISSION_SUCCESS:
            fail(f"permission refused: {error_text(attrs)}")

    def send(self, peer, data):
        tid = secrets.token_bytes(12)
        self.sock.sendto(message(SEND_INDICATION, tid, [(ATTR_PEER, xor_address(*peer)), (ATTR_DATA, data)]),
                         self.server)

    def receive(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                break
            m = parse(data)
            if m and m[0] == DATA_INDICATION:
                return read_xor_address(m[2][ATTR_PEER]), m[2][ATTR_DATA]
        fail("nothing arrived through the relay")

    def close(self):
        self.sock.close()


def error_text(attrs):
    value = attrs.get(ATTR_ERROR, b"\0\0\0\0")
    return f"{value[2] * 100 + value[3]} {value[4:].decode(errors='replace')}"


# --- the engines ---------------------------------------------------------------

def endpoint_text(e):
    return f"{e['type']} {e['address']}:{e['port']}" + (f" ({e['mappingProtocol']})" if "mappingProtocol" in e else "")


class Engine:
    """One engine process and the host's side of its control channel."""

    def __init__(self, name, ns):
        self.name, self.ns = name, ns
        self.token = secrets.token_urlsafe(32)
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "ORBELUNE_DIRECT_ONLY": "1",
               "ORBELUNE_NO_RELAY": "1", "ORBELUNE_CONTROL_TRANSPORT": "stdio"}
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, ENGINE], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""

    def send(self, msg):
        try:
            self.proc.stdin.write((json.dumps(msg, separators=(",", ":")) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            fail(f"{self.name}'s engine stopped reading its input")

    def next_event(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no event from {self.name}'s engine in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    fail(f"{self.name}'s engine closed its output early")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        event = json.loads(line)
        if event.get("token") != self.token:
            fail(f"{self.name}'s engine wrote an event without the control token")
        return event

    def expect(self, kind, **members):
        event = self.next_event()
        if event.get("type") != kind or any(event.get(k) != v for k, v in members.items()):
            fail(f"{self.name}: expected {kind} {members}, got {json.dumps(event)}")
        return event

    def hello(self):
        self.send({"v": 1, "type": "direct-shell-hello-v1", "token": self.token, "platform": "desktop",
                   "engine": "orbelune-native-direct", "policy": "direct-only"})
        ack = self.expect("direct-shell-hello-ack-v1")
        self.send({"v": 1, "type": "native-direct-status-request-v1", "token": self.token})
        self.expect("native-direct-status-v1", status="attested")
        return ack

    def finish(self):
        # communicate() closes standard input, then reads both outputs.
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail(f"{self.name}'s engine did not exit after its input closed")
        if self.pending + out:
            fail(f"{self.name}'s engine wrote after its input closed: {(self.pending + out)[:200]!r}")
        if err:
            fail(f"{self.name}'s engine wrote to standard error: {err[:200]!r}")
        if self.proc.returncode != 0:
            fail(f"{self.name}'s engine exited with status {self.proc.returncode}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def start_command(engine, me, peer, generation, stun):
    return {"v": 1, "type": "native-direct-start-v1", "token": engine.token, "state": "descriptor",
            "from": me, "to": peer, "fromIncarnationId": f"inc-{me}", "toIncarnationId": f"inc-{peer}",
            "attemptToken": f"attempt-{me}-{secrets.token_hex(4)}", "generation": generation,
            "expiresAt": int(time.time() * 1000) + 60_000, "eventId": f"event-{me}-1",
            "capability": secrets.token_urlsafe(32), "stunUrls": [stun]}


def main():
    if not os.access(ENGINE, os.X_OK):
        print(f"demo FAILED: {ENGINE} is not built (scripts/build.sh normal orbelune-direct)", flush=True)
        return 1
    if os.geteuid() != 0:
        print("demo needs root: it runs each engine in a network namespace of its own; "
              "run it as root (sudo scripts/demo.sh). Stopping.", flush=True)
        return 2

    def out_of_time(*_):
        raise DemoFailure(f"the demo did not finish within {TOTAL_SECONDS} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(TOTAL_SECONDS)

    namespaces, servers, engines, clients = [], [], [], []
    try:
        tag = str(os.getpid())
        hosts = [("alice", f"demoA{tag}", "192.0.2.1", "va"), ("bob", f"demoB{tag}", "192.0.2.2", "vb")]
        say(f"creating namespaces {hosts[0][1]} ({hosts[0][2]}) and {hosts[1][1]} ({hosts[1][2]}), "
            "joined by a veth pair, with no route out")
        for _, ns, _, _ in hosts:
            run("ip", "netns", "add", ns)
            namespaces.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", "va" + tag, "netns", hosts[0][1], "type", "veth", "peer", "name", "vb" + tag,
            "netns", hosts[1][1])
        for _, ns, address, dev in hosts:
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev + tag)
            run("ip", "-n", ns, "link", "set", dev + tag, "up")
            servers.append(StunServer(ns, address))
        say("STUN servers answer on 192.0.2.1:3478 and 192.0.2.2:3478")

        for name, ns, address, _ in hosts:
            engine = Engine(name, ns)
            engines.append(engine)
            ack = engine.hello()
            say(f"{name}: engine {ack['engine']} {ack['version']} runs in {ns}; hello acknowledged, status attested")
        alice, bob = engines

        starts = {}
        for engine, (me, _, address, _), peer in ((alice, hosts[0], "bob"), (bob, hosts[1], "alice")):
            say(f"{me}: start a session with {peer}: gathering candidates "
                "(interfaces, STUN, predicted ports, gateway mapping)")
            starts[me] = time.monotonic()
            engine.send(start_command(engine, me, peer, 1, f"stun:{address}:3478"))
            engine.expect("native-direct-peer-status-v1", status="probing", peerId=peer)
            engine.expect("native-direct-status-v1", status="probing")

        signals = {}
        for engine in engines:
            event = engine.expect("native-direct-signal-v1")
            descriptor = event["signal"]
            took = time.monotonic() - starts[engine.name]
            candidates = ", ".join(endpoint_text(e) for e in descriptor.get("endpoints", []))
            say(f"{engine.name}: descriptor published after {took:.2f} s with "
                f"{len(descriptor.get('endpoints', []))} candidate(s): {candidates}")
            signals[engine.name] = descriptor

        say("each host relays its engine's descriptor to the other engine")
        delivered = time.monotonic()
        for engine, peer in ((alice, "bob"), (bob, "alice")):
            engine.send({"v": 1, "type": "native-direct-remote-signal-v1", "token": engine.token, "peerId": peer,
                         "generation": 1, "signal": signals[peer]})
        loopbacks = {}
        for engine in engines:
            engine.expect("native-direct-peer-status-v1", status="probing")
            say(f"{engine.name}: remote descriptor accepted, probing every candidate pair")
        for engine in engines:
            selected = engine.expect("native-direct-signal-v1")
            if selected["signal"]["state"] != "probe-selected":
                fail(f"{engine.name}: expected the probe-selected descriptor")
            ice = engine.expect("native-direct-loopback-ice-v1")
            engine.expect("native-direct-peer-status-v1", status="connected")
            engine.expect("native-direct-status-v1", status="connected")
            took = (time.monotonic() - delivered) * 1000
            say(f"{engine.name}: connected {took:.0f} ms after the descriptors were delivered: "
                f"{endpoint_text(ice['advertisedLocalEndpoint'])} <-> {endpoint_text(ice['selectedRemoteEndpoint'])}")
            c = ice["credentials"]
            say(f"{engine.name}: loopback TURN relay at {c['address']}:{c['port']}, "
                f"good for {(c['expiresAt'] - time.time() * 1000) / 1000:.0f} s")
            loopbacks[engine.name] = ice

        relays = {}
        for engine in engines:
            ice = loopbacks[engine.name]
            client = TurnClient(engine.ns, ice["credentials"])
            clients.append(client)
            relayed = client.allocate()
            peer = (ice["selectedRemoteEndpoint"]["address"], ice["selectedRemoteEndpoint"]["port"])
            client.permit(peer)
            relays[engine.name] = (client, relayed, peer)
            say(f"{engine.name}: TURN client allocated relay {relayed[0]}:{relayed[1]} "
                f"(the engine's direct socket), permission for {peer[0]}:{peer[1]}")

        for i in range(1, MESSAGES + 1):
            for sender, receiver in (("alice", "bob"), ("bob", "alice")):
                client, relayed, peer = relays[sender]
                text = f"hello {receiver}, this is {sender} #{i}".encode()
                client.send(peer, text)
                source, data = relays[receiver][0].receive()
                if data != text or source != relayed:
                    fail(f"{receiver} got {data!r} from {source}, expected {text!r} from {relayed}")
                say(f"{sender} -> {receiver} through both relays: {data.decode()!r}")

        say("closing both engines' input: every session, socket and relay is released")
        for client in clients:
            client.close()
        clients.clear()
        for engine in engines:
            engine.finish()
        say("both engines exited with status 0 and wrote nothing to standard error")
        signal.alarm(0)
        print(f"demo OK: two engines connected directly and carried {2 * MESSAGES} messages "
              "through their loopback relays", flush=True)
        return 0
    except DemoFailure as e:
        signal.alarm(0)
        print(f"demo FAILED: {e}", flush=True)
        return 1
    finally:
        for client in clients:
            client.close()
        for engine in engines:
            engine.kill()
        for server in servers:
            server.close()
        for ns in namespaces:
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=10)


if __name__ == "__main__":
    sys.exit(main())
