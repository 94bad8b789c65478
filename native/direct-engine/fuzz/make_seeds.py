#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that are built from protocol
messages rather than captured: whole control conversations, TURN exchanges
through the generic and the loopback-configured server, PCP exchanges and
UPnP descriptions. Each seed is a small, valid message sequence of one kind
(or one refusal the code must survive); the fuzzers mutate from there.

    native/direct-engine/fuzz/make_seeds.py

rewrites only the files named here; crash inputs and other seeds in the
corpus folders stay as they are. Input formats are described at the top of
each fuzz_<name>.cc.
"""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- control lines

NOW = 1_700_000_000_000  # the fixed clock of fuzz_control_line and friends
TOKEN = "Qx7b2c9d0e1f2a3b4c5d6e7f8a9b0c1d2"
CAP_A = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"  # bytes 0..31
CAP_B = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"  # bytes 32..63
LINE_BOUND = 16384


def line(obj):
    return json.dumps(obj, separators=(",", ":"))


def control_line_seeds():
    hello = line({"v": 1, "type": "direct-shell-hello-v1", "token": TOKEN, "platform": "desktop",
                  "engine": "orbelune-native-direct", "policy": "direct-only"})
    status = line({"v": 1, "type": "native-direct-status-request-v1", "token": TOKEN})
    ack = line({"v": 1, "type": "native-direct-ack-v1", "token": TOKEN})
    start = line({"v": 1, "type": "native-direct-start-v1", "token": TOKEN, "state": "descriptor", "from": "alice",
                  "to": "bob", "fromIncarnationId": "inc-a", "toIncarnationId": "inc-b", "attemptToken": "att-1",
                  "generation": 7, "expiresAt": NOW + 60000, "eventId": "ev-1", "capability": CAP_A,
                  "stunUrls": ["stun:192.0.2.7:3478", "stun:[2001:db8::1]:3478"]})
    signal = {"v": 1, "type": "native-direct-signal", "state": "descriptor", "from": "bob", "to": "alice",
              "fromIncarnationId": "inc-b", "toIncarnationId": "inc-a", "attemptToken": "att-2", "generation": 7,
              "expiresAt": NOW + 60000, "eventId": "ev-2", "capability": CAP_B,
              "endpoints": [{"type": "srflx", "address": "203.0.113.2", "port": 50002, "transport": "udp"},
                            {"type": "port-map", "address": "203.0.113.2", "port": 4000, "transport": "udp",
                             "mappingProtocol": "pcp"},
                            {"type": "host", "address": "198.51.100.2", "port": 49020, "transport": "udp"}]}
    remote = line({"v": 1, "type": "native-direct-remote-signal-v1", "token": TOKEN, "peerId": "bob",
                   "generation": 7, "signal": signal})
    retire = line({"v": 1, "type": "native-direct-retire-v1", "token": TOKEN, "peerId": "bob", "generation": 7})
    conversation = [hello, status, ack, start, remote, retire, status]

    def seed(name, chunk, flags, text):
        write("fuzz_control_line", name, bytes([chunk, flags]) + text.encode())

    seed("conversation", 5, 0, "\n".join(conversation) + "\n")
    seed("conversation_crlf_bytewise", 0, 0, "\r\n".join(conversation) + "\r\n")
    seed("conversation_read_error", 2, 0x80, "\n".join([hello, status, start]))
    seed("conversation_write_fails", 1, 0x40, "\n".join([hello, status, status]) + "\n")
    # The hello padded to exactly the bound (line feed included), and to one
    # byte more: flags bits 0-5 = s pad the line with 16384 - 512 + 8 s
    # spaces; the rest is made up with spaces inside the object.
    for extra, name in [(0, "hello_at_bound"), (1, "hello_over_bound")]:
        need = LINE_BOUND + extra - (len(hello) + 1) - (LINE_BOUND - 512)
        s, rem = divmod(need, 8)
        padded = hello[:-1] + " " * rem + "}"
        assert 0 < s < 64 and LINE_BOUND - 512 + 8 * s + len(padded) + 1 == LINE_BOUND + extra
        seed(name, 7, s, padded + "\n" + status + "\n")


# ------------------------------------------------------------------------- STUN

COOKIE = 0x2112A442
BINDING, ALLOCATE, REFRESH, SEND, DATA, CREATE_PERMISSION, CHANNEL_BIND = 1, 3, 4, 6, 7, 8, 9
REQUEST, INDICATION = 0, 1
A_USERNAME, A_MI, A_CHANNEL, A_LIFETIME, A_PEER, A_DATA, A_REALM, A_NONCE = 6, 8, 0xC, 0xD, 0x12, 0x13, 0x14, 0x15
A_FAMILY, A_EVEN_PORT, A_TRANSPORT, A_FINGERPRINT = 0x17, 0x18, 0x19, 0x8028


def msg_type(method, cls):
    return ((method & 0xF80) << 2) | ((method & 0x70) << 1) | (method & 0xF) | ((cls & 2) << 7) | ((cls & 1) << 4)


def attr(t, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", t, len(value)) + value + b"\0" * pad


def xor_addr(ip, port):
    a = bytes(int(x) for x in ip.split("."))
    x = bytes(b ^ c for b, c in zip(a, struct.pack(">I", COOKIE)))
    return struct.pack(">BBH", 0, 1, port ^ (COOKIE >> 16)) + x


def stun(method, cls, tid, attrs, realm=None, signed=False, fingerprint=False):
    """A STUN message. Signed messages carry USERNAME "user", the realm, a
    NONCE placeholder and a zero MESSAGE-INTEGRITY: the harness puts in the
    server's nonce and the real integrity before sending."""
    body = b"".join(attrs)
    if signed:
        body += attr(A_USERNAME, b"user") + attr(A_REALM, realm.encode()) + attr(A_NONCE, b"x")
        body += attr(A_MI, b"\0" * 20)
    header = struct.pack(">HHI", msg_type(method, cls), len(body), COOKIE) + bytes([tid]) * 12
    m = header + body
    if fingerprint:
        m = m[:2] + struct.pack(">H", len(body) + 8) + m[4:]
        crc = (zlib.crc32(m) ^ 0x5354554E) & 0xFFFFFFFF
        m += attr(A_FINGERPRINT, struct.pack(">I", crc))
    return m


def channel_data(channel, payload):
    pad = (4 - len(payload) % 4) % 4
    return struct.pack(">HH", channel, len(payload)) + payload + b"\0" * pad


def records(*recs):
    return b"".join(struct.pack(">BH", kind, len(body)) + body for kind, body in recs)


UDP = attr(A_TRANSPORT, bytes([17, 0, 0, 0]))


# -------------------------------------------------------- TURN, as configured

LOOPBACK_REALM = "orbelune-native-direct"
PEER = ("203.0.113.2", 50002)        # the selected peer
PEER_OTHER_PORT = ("203.0.113.2", 50003)  # one of the peer's flows
STRANGER = ("198.51.100.99", 7)
# Record kinds of fuzz_turn_loopback: kind % 4 picks the sender, kind / 4 % 3
# the source of a datagram to the direct socket; BURST queues a datagram for
# one batch with the next (in both TURN targets).
CLIENT_A, CLIENT_B, FOREIGN = 0, 1, 2
FROM_PEER, FROM_PEER_OTHER_PORT, FROM_STRANGER = 3, 3 + 4, 3 + 8
BURST = 0x80
PROBE_REQUEST = b"PRQ1" + bytes(range(64))  # what the stand-in hook answers


def turn_loopback_seeds():
    r = LOOPBACK_REALM
    challenge = stun(ALLOCATE, REQUEST, 1, [UDP])
    allocate = stun(ALLOCATE, REQUEST, 2, [UDP, attr(A_LIFETIME, struct.pack(">I", 60))], r, signed=True)
    permission = stun(CREATE_PERMISSION, REQUEST, 3, [attr(A_PEER, xor_addr(*PEER))], r, signed=True)
    send = stun(SEND, INDICATION, 4, [attr(A_PEER, xor_addr(*PEER)), attr(A_DATA, b"hello peer")])
    bind = stun(CHANNEL_BIND, REQUEST, 5, [attr(A_CHANNEL, struct.pack(">HH", 0x4000, 0)),
                                           attr(A_PEER, xor_addr(*PEER))], r, signed=True)
    refresh0 = stun(REFRESH, REQUEST, 6, [attr(A_LIFETIME, struct.pack(">I", 0))], r, signed=True)
    write("fuzz_turn_loopback", "allocate_and_relay", records(
        (CLIENT_A, challenge), (CLIENT_A, allocate), (CLIENT_A, permission), (CLIENT_A, send),
        (FROM_PEER, b"hello relay"), (CLIENT_A, bind), (CLIENT_A, channel_data(0x4000, b"on the channel")),
        (FROM_PEER, b"back on the channel"), (CLIENT_A, refresh0)))
    write("fuzz_turn_loopback", "second_allocation", records(
        (CLIENT_A, challenge), (CLIENT_A, allocate), (CLIENT_B, challenge),
        (CLIENT_B, stun(ALLOCATE, REQUEST, 7, [UDP], r, signed=True))))
    write("fuzz_turn_loopback", "allocate_after_release", records(
        (CLIENT_A, challenge), (CLIENT_A, allocate), (CLIENT_A, refresh0),
        (CLIENT_A, stun(ALLOCATE, REQUEST, 8, [UDP], r, signed=True, fingerprint=True))))
    write("fuzz_turn_loopback", "foreign_client", records(
        (FOREIGN, stun(BINDING, REQUEST, 9, [])), (FOREIGN, challenge), (FOREIGN, allocate),
        (FOREIGN, send), (FOREIGN, channel_data(0x4000, b"x"))))
    write("fuzz_turn_loopback", "strangers_and_other_peers", records(
        (CLIENT_A, challenge), (CLIENT_A, allocate), (CLIENT_A, permission),
        (CLIENT_A, stun(CREATE_PERMISSION, REQUEST, 10, [attr(A_PEER, xor_addr(*STRANGER))], r, signed=True)),
        (CLIENT_A, stun(SEND, INDICATION, 11, [attr(A_PEER, xor_addr(*PEER_OTHER_PORT)), attr(A_DATA, b"no")])),
        (CLIENT_A, stun(CHANNEL_BIND, REQUEST, 12, [attr(A_CHANNEL, struct.pack(">HH", 0x4001, 0)),
                                                    attr(A_PEER, xor_addr(*PEER_OTHER_PORT))], r, signed=True)),
        (CLIENT_A, channel_data(0x4001, b"to the other port")),
        (FROM_PEER_OTHER_PORT, b"from the other port"), (FROM_STRANGER, b"from a stranger")))
    write("fuzz_turn_loopback", "probes_before_and_after", records(
        (FROM_STRANGER, PROBE_REQUEST), (FROM_PEER, PROBE_REQUEST), (CLIENT_A, challenge), (CLIENT_A, allocate),
        (CLIENT_A, permission), (FROM_PEER_OTHER_PORT, PROBE_REQUEST), (FROM_PEER_OTHER_PORT, b"from a peer flow"),
        (FROM_STRANGER, PROBE_REQUEST)))
    write("fuzz_turn_loopback", "batches", records(
        (CLIENT_A, challenge), (CLIENT_A, allocate), (CLIENT_A, bind),
        (BURST | CLIENT_A, channel_data(0x4000, b"one")), (BURST | CLIENT_A, send),
        (BURST | CLIENT_B, challenge), (BURST | CLIENT_A, channel_data(0x4000, b"two")),
        (BURST | FROM_PEER, b"peer one"), (BURST | FROM_STRANGER, PROBE_REQUEST),
        (BURST | FROM_PEER_OTHER_PORT, b"peer two"), (BURST | FROM_PEER, b"peer three"),
        (CLIENT_A, refresh0)))
    write("fuzz_turn_loopback", "family_and_even_port", records(
        (CLIENT_A, challenge),
        (CLIENT_A, stun(ALLOCATE, REQUEST, 13, [UDP, attr(A_FAMILY, bytes([2, 0, 0, 0]))], r, signed=True)),
        (CLIENT_A, stun(ALLOCATE, REQUEST, 14, [UDP, attr(A_EVEN_PORT, bytes([0x80]))], r, signed=True))))


# ---------------------------------------------------------- TURN, generic

def turn_server_seeds():
    r = "realm"
    # Record kinds of fuzz_turn_server: kind % 3 picks client A, client B or
    # a peer; for a peer, kind / 3 % 2 the relay (A or B), kind / 6 % 2 the
    # peer (198.51.100.7:9 or 203.0.113.5:7).
    peer_to_b, second_peer_to_a = 2 + 3, 2 + 6
    challenge = stun(ALLOCATE, REQUEST, 1, [UDP])
    alloc = lambda tid: stun(ALLOCATE, REQUEST, tid, [UDP], r, signed=True)
    perm = lambda tid, ip: stun(CREATE_PERMISSION, REQUEST, tid, [attr(A_PEER, xor_addr(ip, 9))], r, signed=True)
    write("fuzz_turn_server", "two_relays_two_peers", records(
        (0, challenge), (0, alloc(2)), (1, challenge), (1, alloc(3)),
        (0, perm(4, "203.0.113.5")), (1, perm(5, "198.51.100.7")),
        (peer_to_b, b"to relay b"), (second_peer_to_a, b"to relay a from the second peer"),
        (1, stun(SEND, INDICATION, 6, [attr(A_PEER, xor_addr("198.51.100.7", 9)), attr(A_DATA, b"from b")]))))
    # One batch: data on a channel, the allocation's end, more data; then
    # a batch of peer datagrams.
    bind = stun(CHANNEL_BIND, REQUEST, 7, [attr(A_CHANNEL, struct.pack(">HH", 0x4000, 0)),
                                           attr(A_PEER, xor_addr("198.51.100.7", 9))], r, signed=True)
    refresh0 = stun(REFRESH, REQUEST, 8, [attr(A_LIFETIME, struct.pack(">I", 0))], r, signed=True)
    write("fuzz_turn_server", "batches", records(
        (0, challenge), (0, alloc(2)), (0, bind),
        (BURST | 2, b"peer one"), (BURST | 2, b"peer two"), (2, b"peer three"),
        (BURST | 0, channel_data(0x4000, b"before")), (BURST | 0, refresh0),
        (BURST | 0, channel_data(0x4000, b"after")), (1, challenge)))


# ------------------------------------------------------------------------- PCP

def pcp_seeds():
    # fuzz_pcp_reply: [selector][datagram]; selector % 4: from the server,
    # the server IPv4-mapped, another port, another address; selector / 4
    # % 2: a MAP (nonce 1..12, UDP, internal port 5000) or an ANNOUNCE waits.
    nonce = bytes(range(1, 13))
    mapped = lambda a: b"\0" * 10 + b"\xff\xff" + bytes(a)

    def map_response(result=0, nonce=nonce, protocol=17, internal=5000, external=5000, lifetime=120, version=2):
        header = struct.pack(">BBBBII", version, 0x81, 0, result, lifetime, 11) + b"\0" * 12
        return header + nonce + struct.pack(">B3xHH", protocol, internal, external) + mapped([203, 0, 113, 1])

    write("fuzz_pcp_reply", "map_answer", bytes([0]) + map_response())
    write("fuzz_pcp_reply", "map_answer_mapped_source", bytes([1]) + map_response())
    write("fuzz_pcp_reply", "map_answer_other_port", bytes([2]) + map_response())
    write("fuzz_pcp_reply", "map_answer_other_nonce", bytes([0]) + map_response(nonce=bytes(12)))
    write("fuzz_pcp_reply", "map_answer_with_option", bytes([0]) + map_response() + bytes([1, 0, 0, 0]))
    write("fuzz_pcp_reply", "map_refused_no_resources", bytes([0]) + map_response(result=8, lifetime=30))
    # A NAT-PMP-only gateway answers with its own "Unsupported Version".
    write("fuzz_pcp_reply", "natpmp_unsupported_version", bytes([0]) + struct.pack(">BBHI", 0, 0x81, 1, 5))


# ------------------------------------------------------------------------ UPnP

def upnp_root(igd_version, wan_service, url_base=None):
    """A root description as miniupnpd writes it."""
    def service(stype, sid, name):
        return ("<service><serviceType>urn:schemas-upnp-org:service:%s</serviceType>"
                "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/%s.xml</SCPDURL>"
                "<controlURL>/ctl/%s</controlURL><eventSubURL>/evt/%s</eventSubURL></service>"
                % (stype, sid, name, name, name))

    def device(dtype, services, children=""):
        return ("<device><deviceType>urn:schemas-upnp-org:device:%s</deviceType><friendlyName>Lab router</friendlyName>"
                "<manufacturer>miniupnpd</manufacturer><UDN>uuid:00000000-0000-0000-0000-000000000000</UDN>"
                "<serviceList>%s</serviceList>%s</device>" % (dtype, "".join(services), children))

    v = igd_version
    conn = device("WANConnectionDevice:%d" % v, [service(wan_service, "WANIPConn1", "IPConn"),
                                                  service("WANIPv6FirewallControl:1", "WANIPv6Firewall1", "IP6FCtl")])
    wan = device("WANDevice:%d" % v, [service("WANCommonInterfaceConfig:1", "WANCommonIFC1", "CmnIfCfg")],
                 "<deviceList>%s</deviceList>" % conn)
    root = device("InternetGatewayDevice:%d" % v, [service("Layer3Forwarding:1", "L3Forwarding1", "L3F")],
                  "<deviceList>%s</deviceList><presentationURL>http://192.168.1.1/</presentationURL>" % wan)
    base = "<URLBase>%s</URLBase>" % url_base if url_base else ""
    return ('<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
            "<minor>%d</minor></specVersion>%s%s</root>" % (v - 1, base, root))


def upnp_seeds():
    # fuzz_upnp_description: the LOCATION URL, a line feed, the description.
    seed = lambda name, location, doc: write("fuzz_upnp_description", name, (location + "\n" + doc).encode())
    seed("igd1_ip1", "http://192.168.1.1:5000/rootDesc.xml", upnp_root(1, "WANIPConnection:1"))
    seed("igd2_ip2", "http://192.168.1.1:5000/rootDesc.xml", upnp_root(2, "WANIPConnection:2"))
    seed("igd1_ppp1_url_base", "http://10.0.0.1:49152/desc.xml",
         upnp_root(1, "WANPPPConnection:1", "http://10.0.0.1:49153/"))
    seed("igd2_ipv6_location", "http://[fe80::1%25eth0]:5000/rootDesc.xml", upnp_root(2, "WANIPConnection:2"))
    seed("igd1_host_name", "http://router.lan/rootDesc.xml", upnp_root(1, "WANIPConnection:1"))


if __name__ == "__main__":
    control_line_seeds()
    turn_loopback_seeds()
    turn_server_seeds()
    pcp_seeds()
    upnp_seeds()
