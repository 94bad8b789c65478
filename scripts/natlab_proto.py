#!/usr/bin/env python3
"""Tiny clients of the standard protocols the NAT lab checks with.

STUN Binding (RFC 8489), a TURN client with long-term credentials (RFC 8656:
Allocate, CreatePermission, Send and Data indications), PCP MAP (RFC 6887)
and the NAT-PMP public address request (RFC 6886). Each is bounded by
timeouts and is run as a subcommand inside a lab namespace
(`ip netns exec NS python3 natlab_proto.py SUBCOMMAND ...`); results are
printed as one JSON object per line, so the caller can read them while the
command still runs.

Only the Python standard library is used, so the lab needs nothing beyond
python3 in every namespace.
"""

import argparse
import hashlib
import hmac
import ipaddress
import json
import os
import socket
import struct
import time

MAGIC_COOKIE = 0x2112A442

# Methods (RFC 8489 section 18.2, RFC 8656 section 17).
BINDING = 0x001
ALLOCATE = 0x003
REFRESH = 0x004
SEND = 0x006
DATA = 0x007
CREATE_PERMISSION = 0x008

# Classes, as the bits they set in the message type (RFC 8489 section 5).
REQUEST = 0x0000
INDICATION = 0x0010
SUCCESS = 0x0100
ERROR = 0x0110

# Attributes.
USERNAME = 0x0006
MESSAGE_INTEGRITY = 0x0008
ERROR_CODE = 0x0009
LIFETIME = 0x000D
XOR_PEER_ADDRESS = 0x0012
DATA_ATTR = 0x0013
REALM = 0x0014
NONCE = 0x0015
XOR_RELAYED_ADDRESS = 0x0016
REQUESTED_TRANSPORT = 0x0019
XOR_MAPPED_ADDRESS = 0x0020

UDP_PROTOCOL = 17
PCP_PORT = 5351


class ProtocolError(Exception):
    pass


def emit(obj):
    print(json.dumps(obj, separators=(",", ":")), flush=True)


def message_type(method, klass):
    # The method's bits are split around the two class bits (RFC 8489 section 5).
    return (method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | klass


def split_type(mtype):
    klass = mtype & 0x0110
    method = (mtype & 0x000F) | ((mtype & 0x00E0) >> 1) | ((mtype & 0x3E00) >> 2)
    return method, klass


def encode_attr(atype, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", atype, len(value)) + value + b"\x00" * pad


def xor_address(host, port, txid):
    ip = ipaddress.ip_address(host)
    xport = port ^ (MAGIC_COOKIE >> 16)
    if ip.version == 4:
        xaddr = struct.pack("!I", int(ip) ^ MAGIC_COOKIE)
        return struct.pack("!BBH", 0, 1, xport) + xaddr
    key = struct.pack("!I", MAGIC_COOKIE) + txid
    xaddr = bytes(a ^ b for a, b in zip(ip.packed, key))
    return struct.pack("!BBH", 0, 2, xport) + xaddr


def decode_xor_address(value, txid):
    if len(value) < 8:
        raise ProtocolError("short address attribute")
    family, xport = value[1], struct.unpack("!H", value[2:4])[0]
    port = xport ^ (MAGIC_COOKIE >> 16)
    if family == 1:
        (xaddr,) = struct.unpack("!I", value[4:8])
        return str(ipaddress.IPv4Address(xaddr ^ MAGIC_COOKIE)), port
    if family == 2 and len(value) >= 20:
        key = struct.pack("!I", MAGIC_COOKIE) + txid
        return str(ipaddress.IPv6Address(bytes(a ^ b for a, b in zip(value[4:20], key)))), port
    raise ProtocolError("unknown address family")


class Message:
    def __init__(self, method, klass, txid=None, attrs=None):
        self.method = method
        self.klass = klass
        self.txid = txid if txid is not None else os.urandom(12)
        self.attrs = list(attrs or [])

    def get(self, atype):
        for t, v in self.attrs:
            if t == atype:
                return v
        return None

    def encode(self, key=None):
        body = b"".join(encode_attr(t, v) for t, v in self.attrs)
        mtype = message_type(self.method, self.klass)
        if key is None:
            return struct.pack("!HHI", mtype, len(body), MAGIC_COOKIE) + self.txid + body
        # MESSAGE-INTEGRITY covers the message with the length already
        # counting the integrity attribute itself (RFC 8489 section 14.5).
        header = struct.pack("!HHI", mtype, len(body) + 24, MAGIC_COOKIE) + self.txid
        mac = hmac.new(key, header + body, hashlib.sha1).digest()
        return header + body + encode_attr(MESSAGE_INTEGRITY, mac)

    @staticmethod
    def decode(data):
        if len(data) < 20 or data[0] & 0xC0:
            raise ProtocolError("not a STUN message")
        mtype, length, cookie = struct.unpack("!HHI", data[:8])
        if cookie != MAGIC_COOKIE or length + 20 > len(data) or length % 4:
            raise ProtocolError("bad STUN header")
        method, klass = split_type(mtype)
        msg = Message(method, klass, data[8:20])
        pos, end = 20, 20 + length
        while pos + 4 <= end:
            atype, alen = struct.unpack("!HH", data[pos:pos + 4])
            if pos + 4 + alen > end:
                raise ProtocolError("attribute overruns message")
            msg.attrs.append((atype, data[pos + 4:pos + 4 + alen]))
            pos += 4 + alen + (4 - alen % 4) % 4
        return msg


def parse_hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def hostport(addr):
    host, port = addr[0], addr[1]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def read_until(sock, deadline, accept):
    """Reads datagrams until accept(data, source) returns a value that is not
    None, or the deadline passes (then None)."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data, source = sock.recvfrom(65535)
        except socket.timeout:
            return None
        except ConnectionRefusedError:
            continue
        got = accept(data, source)
        if got is not None:
            return got


def stun_binding(sock, server, wait):
    """The XOR-MAPPED-ADDRESS one server reports for sock, or None."""
    request = Message(BINDING, REQUEST)
    sock.sendto(request.encode(), server)

    def accept(data, source):
        if (source[0], source[1]) != server:
            return None
        try:
            msg = Message.decode(data)
        except ProtocolError:
            return None
        if msg.txid != request.txid or msg.klass != SUCCESS:
            return None
        value = msg.get(XOR_MAPPED_ADDRESS)
        return decode_xor_address(value, msg.txid) if value else None

    return read_until(sock, time.monotonic() + wait, accept)


def cmd_binding(args):
    """One socket asks every server in turn; optionally it then listens for
    datagrams from anyone else (a NAT's filtering test)."""
    servers = [parse_hostport(s) for s in args.servers]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    mapped = []
    for server in servers:
        got = stun_binding(sock, server, args.wait)
        mapped.append(None if got is None else hostport(got))
    emit({"local_port": sock.getsockname()[1], "mapped": mapped})
    if args.listen > 0:
        heard = []

        def accept(data, source):
            if (source[0], source[1]) not in servers:
                heard.append({"from": hostport(source), "payload": data.decode(errors="replace")})
            return None

        read_until(sock, time.monotonic() + args.listen, accept)
        emit({"unsolicited": heard})


def cmd_send(args):
    """A few copies of one datagram from a fresh socket (UDP may drop one)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(args.copies):
        sock.sendto(args.payload.encode(), (args.host, args.port))
        time.sleep(0.05)
    emit({"sent": args.copies, "from": hostport(sock.getsockname())})


def pcp_map_request(client_ip, internal_port, lifetime, nonce):
    mapped_client = ipaddress.IPv6Address("::ffff:" + client_ip).packed
    header = struct.pack("!BBHI", 2, 1, 0, lifetime) + mapped_client
    any_v4 = ipaddress.IPv6Address("::ffff:0.0.0.0").packed
    body = nonce + struct.pack("!B3xHH", UDP_PROTOCOL, internal_port, 0) + any_v4
    return header + body


def pcp_map(gateway, internal_port, lifetime, wait, nonce):
    """A PCP MAP exchange (RFC 6887 section 11) from a socket of its own;
    returns (result code, external ip, external port, lifetime). Renewing or
    deleting a mapping must repeat the nonce that made it (section 11.1)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((gateway, PCP_PORT))
    client_ip = sock.getsockname()[0]
    sock.send(pcp_map_request(client_ip, internal_port, lifetime, nonce))

    def accept(data, source):
        # A reply counts only when it answers this very request (section 8.3).
        if len(data) < 60 or data[0] != 2 or data[1] != 0x81 or data[24:36] != nonce:
            return None
        result = data[3]
        (granted,) = struct.unpack("!I", data[4:8])
        (external_port,) = struct.unpack("!H", data[42:44])
        external_ip = str(ipaddress.IPv6Address(data[44:60]).ipv4_mapped or ipaddress.IPv6Address(data[44:60]))
        return result, external_ip, external_port, granted

    try:
        return read_until(sock, time.monotonic() + wait, accept)
    finally:
        sock.close()


def cmd_pcp_map(args):
    """Maps a fresh socket's port with PCP, waits for one datagram through
    the mapping, then deletes it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    port = sock.getsockname()[1]
    nonce = os.urandom(12)
    got = pcp_map(args.gateway, port, args.lifetime, args.wait, nonce)
    if got is None:
        emit({"internal_port": port, "error": "no PCP answer"})
        return
    result, external_ip, external_port, granted = got
    emit({"internal_port": port, "result": result, "external": f"{external_ip}:{external_port}",
          "lifetime": granted})
    if result != 0:
        return
    if args.listen > 0:
        heard = read_until(sock, time.monotonic() + args.listen,
                           lambda data, source: {"from": hostport(source), "payload": data.decode(errors="replace")})
        emit({"received": heard})
    deleted = pcp_map(args.gateway, port, 0, args.wait, nonce)
    emit({"deleted": None if deleted is None else deleted[0]})


def cmd_natpmp_address(args):
    """The NAT-PMP public address request (RFC 6886 section 3.2)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((args.gateway, PCP_PORT))
    sock.send(b"\x00\x00")

    def accept(data, source):
        if len(data) < 12 or data[0] != 0 or data[1] != 128:
            return None
        (result,) = struct.unpack("!H", data[2:4])
        return {"result": result, "address": str(ipaddress.IPv4Address(data[8:12]))}

    emit(read_until(sock, time.monotonic() + args.wait, accept) or {"error": "no NAT-PMP answer"})


class TurnClient:
    """A TURN client over UDP with the long-term credential mechanism
    (RFC 8489 section 9.2) and one allocation."""

    def __init__(self, server, username, password, realm, wait=1.0, tries=3):
        self.server = server
        self.username = username.encode()
        self.password = password
        self.realm = realm.encode() if realm else None
        self.nonce = None
        self.wait = wait
        self.tries = tries
        self.sock = socket.socket(socket.AF_INET6 if ":" in server[0] else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect(server)
        self.pending_data = []  # Data indications read while waiting for a response

    def key(self):
        text = b":".join([self.username, self.realm or b"", self.password.encode()])
        return hashlib.md5(text).digest()

    def transact(self, method, build_attrs):
        """Sends a request until it is answered and returns the success
        response. build_attrs(txid) makes the request's own attributes (an
        XOR-PEER-ADDRESS of IPv6 depends on the transaction ID). The request
        is signed once a realm and a nonce are known; a 401 that brings them,
        or a 438 (stale nonce), is answered by one more try."""
        for _ in range(3):
            msg = Message(method, REQUEST)
            msg.attrs = build_attrs(msg.txid)
            key = None
            if self.nonce is not None:
                msg.attrs += [(USERNAME, self.username), (REALM, self.realm), (NONCE, self.nonce)]
                key = self.key()
            answer = self.exchange(msg, key)
            if answer.klass == SUCCESS:
                return answer
            code = error_code(answer)
            if code in (401, 438) and answer.get(NONCE) and (self.nonce is None or code == 438):
                self.nonce = answer.get(NONCE)
                self.realm = answer.get(REALM) or self.realm
                continue
            raise ProtocolError(f"TURN request {method:#x} refused with {code}")
        raise ProtocolError(f"TURN request {method:#x} kept being refused")

    def exchange(self, msg, key):
        packet = msg.encode(key)
        for _ in range(self.tries):
            self.sock.send(packet)

            def accept(data, source):
                try:
                    got = Message.decode(data)
                except ProtocolError:
                    return None
                if got.klass == INDICATION and got.method == DATA:
                    self.pending_data.append(got)
                    return None
                return got if got.txid == msg.txid else None

            answer = read_until(self.sock, time.monotonic() + self.wait, accept)
            if answer is not None:
                return answer
        raise ProtocolError("no answer from the TURN server")

    def allocate(self):
        transport = struct.pack("!B3x", UDP_PROTOCOL)
        answer = self.transact(ALLOCATE, lambda txid: [(REQUESTED_TRANSPORT, transport)])
        relayed = decode_xor_address(answer.get(XOR_RELAYED_ADDRESS) or b"", answer.txid)
        mapped = answer.get(XOR_MAPPED_ADDRESS)
        return relayed, (decode_xor_address(mapped, answer.txid) if mapped else None)

    def permit(self, peer):
        self.transact(CREATE_PERMISSION, lambda txid: [(XOR_PEER_ADDRESS, xor_address(peer[0], peer[1], txid))])

    def send(self, peer, payload):
        msg = Message(SEND, INDICATION)
        msg.attrs = [(XOR_PEER_ADDRESS, xor_address(peer[0], peer[1], msg.txid)), (DATA_ATTR, payload)]
        self.sock.send(msg.encode())

    def receive(self, deadline):
        """The next Data indication as (peer, payload), or None at the deadline."""
        if self.pending_data:
            msg = self.pending_data.pop(0)
            return decode_xor_address(msg.get(XOR_PEER_ADDRESS), msg.txid), msg.get(DATA_ATTR) or b""

        def accept(data, source):
            try:
                msg = Message.decode(data)
            except ProtocolError:
                return None
            if msg.klass != INDICATION or msg.method != DATA or msg.get(XOR_PEER_ADDRESS) is None:
                return None
            return decode_xor_address(msg.get(XOR_PEER_ADDRESS), msg.txid), msg.get(DATA_ATTR) or b""

        return read_until(self.sock, deadline, accept)


def error_code(msg):
    value = msg.get(ERROR_CODE)
    if not value or len(value) < 4:
        return None
    return (value[2] & 0x07) * 100 + value[3]


def cmd_turn(args):
    """Allocates on a TURN server, permits the peer, then sends a numbered
    message to the peer through the relay every interval until a message
    from the peer has arrived and `linger` seconds more have passed, or the
    duration runs out. Prints what it sent and received."""
    peer = parse_hostport(args.peer)
    started = time.monotonic()
    result = {"peer": args.peer, "sent": 0, "received": [], "error": None}
    try:
        client = TurnClient(parse_hostport(args.server), args.username, args.password, args.realm)
        relayed, mapped = client.allocate()
        result["relayed"] = hostport(relayed)
        result["mapped"] = hostport(mapped) if mapped else None
        client.permit(peer)
        emit({"allocated": result["relayed"], "permitted": args.peer})
        deadline = started + args.duration
        stop_at = deadline
        next_send = time.monotonic()
        while time.monotonic() < stop_at:
            now = time.monotonic()
            if now >= next_send:
                result["sent"] += 1
                client.send(peer, f"{args.message} #{result['sent']}".encode())
                next_send = now + args.interval
            got = client.receive(min(next_send, stop_at))
            if got is None:
                continue
            source, payload = got
            text = payload.decode(errors="replace")
            if not result["received"]:
                emit({"first": text, "from": hostport(source), "after_ms": int((time.monotonic() - started) * 1000)})
                stop_at = min(deadline, time.monotonic() + args.linger)
            result["received"].append({"from": hostport(source), "payload": text})
    except (ProtocolError, OSError) as err:
        result["error"] = str(err)
    emit(result)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("binding", help="STUN Binding to each server from one socket")
    p.add_argument("servers", nargs="+", metavar="HOST:PORT")
    p.add_argument("--wait", type=float, default=2.0, help="seconds to wait per server")
    p.add_argument("--listen", type=float, default=0.0, help="then listen this long for other senders")
    p.set_defaults(run=cmd_binding)

    p = sub.add_parser("send", help="send a datagram from a fresh socket")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("payload")
    p.add_argument("--copies", type=int, default=3)
    p.set_defaults(run=cmd_send)

    p = sub.add_parser("pcp-map", help="PCP MAP a fresh socket, receive through it, delete")
    p.add_argument("gateway")
    p.add_argument("--lifetime", type=int, default=120)
    p.add_argument("--wait", type=float, default=2.0)
    p.add_argument("--listen", type=float, default=0.0)
    p.set_defaults(run=cmd_pcp_map)

    p = sub.add_parser("natpmp-address", help="NAT-PMP public address request")
    p.add_argument("gateway")
    p.add_argument("--wait", type=float, default=2.0)
    p.set_defaults(run=cmd_natpmp_address)

    p = sub.add_parser("turn", help="exchange messages with a peer through a TURN relay")
    p.add_argument("--server", required=True, metavar="HOST:PORT")
    p.add_argument("--username", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--realm", default="")
    p.add_argument("--peer", required=True, metavar="HOST:PORT")
    p.add_argument("--message", default="hello")
    p.add_argument("--interval", type=float, default=0.1)
    p.add_argument("--linger", type=float, default=1.0)
    p.add_argument("--duration", type=float, default=8.0)
    p.set_defaults(run=cmd_turn)

    args = parser.parse_args(argv)
    args.run(args)


if __name__ == "__main__":
    main()
