"""What the operator's server does for peer tunnels: it relays frames between clients.

A relay frame (104) names its destination in attribute 214, the route record: a first pair
(address 4 bytes, port 2 bytes, both in network order; the client writes 0xFFFFFFFF/0xFFFF) and
the destination pair, the peer's server link as this server sees it. The server writes the
sender's address as it sees it into the first pair and forwards the frame unchanged otherwise
to the client at the destination. Tunnel relays also carry 216, the sender's location:
8-bit name length n, 16-bit type (0 tunnel control, 1 relayed data), 16-bit kind, server
address and port, map address and port, n bytes of name (big-endian type and kind, the four
address fields as stored). The carried frame (215) is a punch request 500, a punch reply 501 or
relayed data.

When nobody is at the destination, a tunnel relay is answered with 106 in relay form (214, 215
and 216 naming the unreachable peer), sent to the sender's server link (the map pair of its
location) when this server knows it, else to where the relay came from with a P2P_ROUTE (223)
so that the sender's tunnel socket takes it.

Port probes (502) and the probe exchange (1003/1004) travel between the clients directly; one
that reaches the server (a probe aimed at the wrong address) is recorded and not answered.

Frames are only ever sent to clients that have talked to this server.
"""

import json
import struct
import threading

RELAY, TUNNEL_NOTICE = 104, 106
PUNCH_REQ, PUNCH_RSP, PORT_PROBE, PROBE, PROBE_RSP = 500, 501, 502, 1003, 1004
ROUTE, INNER, LOCATION, E164, P2P_ROUTE = 214, 215, 216, 104, 223


def _frame(code, serial, attrs):
    body = b"".join(struct.pack("<H", t) + struct.pack(">I", len(v) + 6) + v for t, v in attrs)
    return struct.pack("<H", code) + struct.pack(">I", serial) + struct.pack(">I", 10 + len(body)) + body


def _pair(raw):
    """(dotted, port) from 4 address bytes and 2 port bytes in network order."""
    return ".".join(str(b) for b in raw[0:4]), struct.unpack(">H", raw[4:6])[0]


def _raw_pair(dotted, port):
    return bytes(int(x) for x in dotted.split(".")) + struct.pack(">H", port)


def parse_location(value):
    """dict of a 216 value, or None when its length is not 17 + n or n is above 15."""
    if len(value) < 17:
        return None
    n = value[0]
    if n > 15 or len(value) != 17 + n:
        return None
    kind_type = struct.unpack(">HH", value[1:5])
    return {"type": kind_type[0], "kind": kind_type[1], "server": _pair(value[5:11]),
            "map": _pair(value[11:17]), "name": value[17:17 + n]}


def location_value(type_, kind, name):
    return bytes([len(name)]) + struct.pack(">HH", type_, kind) + b"\x00" * 12 + name


def route_info_value(kind, name):
    return bytes([len(name)]) + struct.pack(">H", kind) + name


class TunnelRelay:
    def __init__(self, emulator):
        self.em = emulator
        self.lock = threading.Lock()
        self.stats = {"punch_requests": 0, "punch_replies": 0, "relayed_data": 0, "other_relays": 0,
                      "unreachable": 0, "probes_at_server": 0}

    def _count(self, key):
        with self.lock:
            self.stats[key] += 1

    def _send_to_client(self, addr, data):
        return self.em.send_to(addr, data)

    def handle(self, code, serial, attrs, peer):
        """Frames to answer the sender with, or None when this is not the tunnels' business."""
        if code in (PORT_PROBE, PROBE, PROBE_RSP):
            self._count("probes_at_server")
            return []
        if code != RELAY:
            return None
        a = dict(attrs)
        if ROUTE not in a or len(a[ROUTE]) != 12:
            return None
        location = parse_location(a[LOCATION]) if LOCATION in a else None
        dest = _pair(a[ROUTE][6:12])
        sender = (peer[0], peer[1])
        out = []
        for t, v in attrs:
            out.append((t, _raw_pair(sender[0], sender[1]) + v[6:12] if t == ROUTE else v))
        relayed = _frame(RELAY, serial, out)
        inner_code = struct.unpack("<H", a[INNER][0:2])[0] if INNER in a and len(a[INNER]) >= 10 else None
        if self._send_to_client(dest, relayed):
            if location is None:
                self._count("other_relays")
            elif inner_code == PUNCH_REQ:
                self._count("punch_requests")
            elif inner_code == PUNCH_RSP:
                self._count("punch_replies")
            else:
                self._count("relayed_data")
            return []
        if location is None:
            return None  # not a tunnel's relay: the emulator's own answer
        self._count("unreachable")
        dest_name = a.get(E164, b"")[:15]
        notice = [(ROUTE, _raw_pair(sender[0], sender[1]) + a[ROUTE][6:12]), (INNER, a.get(INNER, b"")),
                  (LOCATION, location_value(0, location["kind"], dest_name))]
        home = location["map"]
        if home[0] != "0.0.0.0" and self._send_to_client(home, _frame(TUNNEL_NOTICE, self.em.next_serial(), notice)):
            return []
        notice.append((P2P_ROUTE, route_info_value(location["kind"], dest_name)))
        return [_frame(TUNNEL_NOTICE, self.em.next_serial(), notice)]

    def control(self, words):
        """Answer to a control line, or None when it is not this one:
        tunnelstats            JSON counts of the relays by kind
        """
        if words[0] == "tunnelstats":
            with self.lock:
                return json.dumps(self.stats)
        return None
