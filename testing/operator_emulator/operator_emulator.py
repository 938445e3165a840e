#!/usr/bin/python3
"""The operator's frame server, as far as the client's server link needs it.

Written from the wire format alone (standard library only), so that a misreading in the
client's own codec shows up against it.

Frame: 10-byte header (command code 16-bit little-endian, serial 32-bit big-endian, total
length 32-bit big-endian), then attributes (type 16-bit little-endian, length 32-bit
big-endian including the 6 header bytes, value). On TCP every frame is preceded by a 46-byte
HTTP request head; the server skips one before each frame it reads and, once the client has
sent something, puts its own in front of every frame it writes.

Usage: operator_emulator.py --tcp-port P [--tcp-port P2] [--udp-port U] --control C
         [--bind 127.0.0.1] [--mode normal|silent|refuse|never|close]
         [--servers a:p,b:p] [--relay-direct a,b] [--current a:p] [--sysinfo N]
         [--media a:p] [--map a:p] [--answer CODE,CODE]  (query session options: query_pool.py;
         accounts, login, friends and messages: im_node.py;
         tracker: tracker.py; adverts: adverts.py; papers: papers.py)

--answer: a request with one of these codes gets a reply with the code plus one, the same
serial number and RET_STATUS (100) = 0, as the service servers answer.

The control port takes one command a line (TCP) and answers one line:
  frames                 JSON list of every frame received: {"transport","code","serial",
                         "len","attrs":[[type,hex]],"peer":[host,port],"headed":bool}
  clear                  forgets the frames received
  mode M                 normal | silent (accept, never answer) | refuse (close listeners)
                         | never (accept nothing) | close (close each connection at once)
  notice CODE [kill]     sends server notice 348/351 to every client (kill: attribute 2013)
  send106 | relay104 HEX | compressed | fragments  push frames to every client
  drop                   closes every client connection now
  clients                number of TCP clients and UDP peers known
  quit
"""

import argparse
import json
import select
import signal
import socket
import struct
import sys
import threading
import zlib

import adverts
import im_node
import papers
import query_pool
import tracker
import tunnel_relay

HEAD = b"GET /httptst HTTP/1.0\r\nContent-Length: 0 \r\n\r\n\x00"
assert len(HEAD) == 46

KEEP_ALIVE, CONTACT, RELAY, COMPRESSED, TUNNEL_NOTICE = 101, 103, 104, 105, 106
FRAGMENT = 1005


def u32le(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


def num_field(text):
    b = text.encode("ascii")
    return bytes([len(b)]) + b


def addr_number(dotted):
    # The four address bytes in network order, read as a little-endian 32-bit value.
    return struct.unpack("<I", socket.inet_aton(dotted))[0]


def port_number(port):
    return struct.unpack("<H", struct.pack(">H", port))[0]


def address_info(dotted, port):
    return num_field(str(addr_number(dotted))) + num_field(str(port_number(port)))


def contact_address(priv, mapped, mport):
    return num_field(str(priv)) + num_field(str(mapped)) + num_field(str(mport))


def parse_contact_address(value):
    out, pos = [], 0
    for _ in range(3):
        if pos >= len(value):
            break
        n = value[pos]
        pos += 1
        out.append(value[pos:pos + n].decode("ascii", "replace"))
        pos += n
    return out


def frame(code, serial, attrs=()):
    body = b"".join(struct.pack("<H", t) + struct.pack(">I", len(v) + 6) + v for t, v in attrs)
    return struct.pack("<H", code) + struct.pack(">I", serial) + struct.pack(">I", 10 + len(body)) + body


def parse(data):
    """(code, serial, total, [(type, value)]) or None when not a frame."""
    if len(data) < 10:
        return None
    code = struct.unpack("<H", data[0:2])[0]
    serial, total = struct.unpack(">II", data[2:10])
    attrs, pos, end = [], 10, min(total, len(data))
    while pos + 6 <= end:
        t = struct.unpack("<H", data[pos:pos + 2])[0]
        n = struct.unpack(">I", data[pos + 2:pos + 6])[0]
        if n < 6 or pos + n > end:
            break
        attrs.append((t, data[pos + 6:pos + n]))
        pos += n
    return code, serial, total, attrs


class Emulator:
    def __init__(self, args):
        self.args = args
        self.lock = threading.RLock()
        self.frames = []
        self.mode = args.mode
        self.answered = {int(c) for c in args.answer.split(",") if c}
        self.clients = []  # dicts: sock, buf, headed(sent by client), peer
        self.udp_peers = set()
        self.listeners = []
        self.udp = None
        self.serial = 0x7000
        self.query_pool = query_pool.QueryPool(args, frame, parse, address_info)
        self.tunnels = tunnel_relay.TunnelRelay(self)
        self.im_node = im_node.ImNode(self, args, frame)
        self.services = [tracker.Tracker(self, frame, address_info), adverts.Adverts(self, args, frame)]
        self.papers = papers.Papers(self, args, frame)

    # ----- answers
    def next_serial(self):
        self.serial += 1
        return self.serial

    def contact_reply(self, serial, peer, attrs):
        a = dict(attrs)
        priv = "0"
        if 219 in a:
            f = parse_contact_address(a[219])
            if f:
                priv = f[0]
        mapped = addr_number(self.args.map_addr or peer[0])
        mport = port_number(self.args.map_port or peer[1])
        out = [(219, contact_address(priv, mapped, mport))]
        for entry in self.args.servers:
            h, p = entry.rsplit(":", 1)
            out.append((2003, address_info(h, int(p))))
        if self.args.relay_direct is not None:
            addrs = [socket.inet_aton(x) for x in self.args.relay_direct]
            out.append((2004, u32le(len(addrs)) + b"".join(addrs)))
        if self.args.current:
            h, p = self.args.current.rsplit(":", 1)
            out.append((2014, address_info(h, int(p))))
        out.append((101, struct.pack(">I", self.args.sysinfo)))
        if self.args.media:
            h, p = self.args.media.rsplit(":", 1)
            out.append((110, address_info(h, int(p))))
        # The answer keeps the request's code.
        return frame(CONTACT, serial, out)

    def answer(self, data, peer):
        p = parse(data)
        if p is None:
            return []
        code, serial, total, attrs = p
        if self.mode == "silent":
            return []
        pooled = self.query_pool.answer(code, serial, attrs)
        if pooled is not None:
            return pooled
        if code == CONTACT:
            return [self.contact_reply(serial, peer, attrs)]
        im = self.im_node.answer(code, serial, attrs, peer)
        if im is not None:
            return im
        for service in self.services:
            out = service.answer(code, serial, attrs, peer)
            if out is not None:
                return out
        # Codes given with --answer get the plain answer instead.
        answer = None if code in self.answered else self.papers.answer(code, serial, attrs, peer)
        if answer is not None:
            return answer
        relayed = self.tunnels.handle(code, serial, attrs, peer)
        if relayed is not None:
            return relayed
        if code == RELAY:
            # Aimed at no client but naming a user online here (a message sent to a reader's
            # liaison, that is, to this server): the user's link gets it, the first pair of the
            # route saying who sent it.
            a = dict(attrs)
            to = a.get(104, b"")[:15].decode("gbk", "replace")
            addr = self.im_node.online.get(to) if to else None
            if addr is not None and len(a.get(214, b"")) == 12:
                sender = bytes(int(x) for x in peer[0].split(".")) + struct.pack(">H", peer[1])
                out = [(t, sender + v[6:12] if t == 214 else v) for t, v in attrs]
                self.send_to(addr, frame(RELAY, serial, out))
                return []
            # A relayed frame goes back to the sender as the server forwards it to a peer.
            return [frame(RELAY, self.next_serial(), attrs)]
        if code == KEEP_ALIVE:
            return [frame(KEEP_ALIVE + 1, serial, [(100, struct.pack(">I", 0))])]
        if code in self.answered:
            return [frame(code + 1, serial, [(100, struct.pack(">I", 0))])]
        return []

    def record(self, transport, data, peer, headed):
        p = parse(data)
        if p is None:
            return
        code, serial, total, attrs = p
        with self.lock:
            self.frames.append({"transport": transport, "code": code, "serial": serial, "len": total,
                                "attrs": [[t, v.hex()] for t, v in attrs], "peer": list(peer),
                                "headed": headed})

    # ----- TCP
    def tcp_send(self, c, data):
        try:
            c["sock"].sendall((HEAD if c["headed"] else b"") + data)
        except OSError:
            pass

    def tcp_input(self, c):
        try:
            chunk = c["sock"].recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.drop_client(c)
            return
        c["buf"] += chunk
        while True:
            buf = c["buf"]
            skip = 0
            if buf[:4] == b"GET ":
                if len(buf) < 46:
                    return
                skip = 46
                c["headed"] = True
            if len(buf) < skip + 10:
                return
            total = struct.unpack(">I", buf[skip + 6:skip + 10])[0]
            if total < 10:
                self.drop_client(c)
                return
            if len(buf) < skip + total:
                return
            data = buf[skip:skip + total]
            c["buf"] = buf[skip + total:]
            self.record("tcp", data, c["peer"], skip == 46)
            for out in self.answer(data, c["peer"]):
                self.tcp_send(c, out)

    def drop_client(self, c):
        with self.lock:
            known = c in self.clients
            if known:
                self.clients.remove(c)
        try:
            c["sock"].close()
        except OSError:
            pass
        if known:
            self.im_node.link_lost(tuple(c["peer"][:2]))

    def server_side_of(self, addr):
        """The address and port of ours that the client at `addr` talks to, or None."""
        with self.lock:
            c = next((x for x in self.clients if tuple(x["peer"][:2]) == tuple(addr)), None)
        try:
            return c["sock"].getsockname()[:2] if c is not None else None
        except OSError:
            return None

    def send_to(self, addr, data):
        """Sends to the client at `addr` (its TCP link, else a UDP peer that has talked to us)."""
        with self.lock:
            c = next((x for x in self.clients if tuple(x["peer"][:2]) == tuple(addr)), None)
            udp_known = tuple(addr) in self.udp_peers
        if c is not None:
            self.tcp_send(c, data)
            return True
        if udp_known and self.udp is not None:
            try:
                self.udp.sendto(data, tuple(addr))
            except OSError:
                return False
            return True
        return False

    # ----- pushes
    def push(self, data):
        with self.lock:
            clients = list(self.clients)
            peers = list(self.udp_peers)
        for c in clients:
            self.tcp_send(c, data)
        for p in peers:
            try:
                self.udp.sendto(data, p)
            except OSError:
                pass

    def control(self, line):
        words = line.split()
        if not words:
            return "error empty"
        cmd = words[0]
        if cmd == "frames":
            with self.lock:
                return json.dumps(self.frames)
        if cmd == "clear":
            with self.lock:
                self.frames = []
            return "ok"
        if cmd == "mode":
            self.mode = words[1]
            if self.mode == "refuse":
                for s in self.listeners:
                    s.close()
                self.listeners = []
            return "ok"
        if cmd == "notice":
            attrs = [(2013, b"\x01")] if len(words) > 2 and words[2] == "kill" else []
            self.push(frame(int(words[1]), self.next_serial(), attrs))
            return "ok"
        if cmd == "send106":
            self.push(frame(TUNNEL_NOTICE, self.next_serial(), [(104, b"peer")]))
            return "ok"
        if cmd == "relay104":
            inner = bytes.fromhex(words[1])
            self.push(frame(RELAY, self.next_serial(), [(215, inner), (104, b"peer")]))
            return "ok"
        if cmd == "compressed":
            inner = frame(int(words[1]) if len(words) > 1 else 1310, self.next_serial(),
                          [(100, struct.pack(">I", 0)), (300, b"x" * 3000)])
            self.push(frame(COMPRESSED, struct.unpack(">I", inner[2:6])[0], [(231, zlib.compress(inner))]))
            return "ok"
        if cmd == "fragments":
            whole = frame(int(words[1]) if len(words) > 1 else 1310, self.next_serial(),
                          [(300, b"y" * 10000)])
            group = struct.unpack(">I", whole[2:6])[0]
            parts = [whole[i:i + 4000] for i in range(0, len(whole), 4000)]
            for index, part in enumerate(parts):
                self.push(frame(FRAGMENT, index, [(230, struct.pack(">I", group)), (229, part)]))
            return "ok"
        if cmd == "drop":
            with self.lock:
                clients = list(self.clients)
            for c in clients:
                self.drop_client(c)
            return "ok"
        if cmd == "clients":
            with self.lock:
                return "%d %d" % (len(self.clients), len(self.udp_peers))
        answer = self.tunnels.control(words)
        if answer is not None:
            return answer
        if cmd == "quit":
            raise SystemExit(0)
        answer = self.im_node.control(words)
        if answer is not None:
            return answer
        for service in self.services:
            answer = service.control(words)
            if answer is not None:
                return answer
        answer = self.papers.control(words)
        if answer is not None:
            return answer
        pooled = self.query_pool.control(words)
        return pooled if pooled is not None else "error unknown"

    def run(self):
        a = self.args
        for port in a.tcp_port:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((a.bind, port))
            s.listen(16 if self.mode != "never" else 0)
            self.listeners.append(s)
        if a.udp_port:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((a.bind, a.udp_port))
        ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ctl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ctl.bind(("127.0.0.1", a.control))
        ctl.listen(4)
        ctl_conns = {}
        print("ready", flush=True)
        while True:
            with self.lock:
                clients = list(self.clients)
            socks = [ctl] + list(ctl_conns) + [c["sock"] for c in clients]
            if self.mode != "never":
                socks += self.listeners
            if self.udp:
                socks.append(self.udp)
            readable, _, _ = select.select(socks, [], [], 0.2)
            for s in readable:
                if s is ctl:
                    conn, _ = ctl.accept()
                    ctl_conns[conn] = b""
                elif s in ctl_conns:
                    data = s.recv(4096)
                    if not data:
                        del ctl_conns[s]
                        s.close()
                        continue
                    ctl_conns[s] += data
                    while b"\n" in ctl_conns[s]:
                        line, rest = ctl_conns[s].split(b"\n", 1)
                        ctl_conns[s] = rest
                        s.sendall(self.control(line.decode()).encode() + b"\n")
                elif s in self.listeners:
                    try:
                        conn, peer = s.accept()
                    except OSError:
                        continue
                    if self.mode == "close":
                        conn.close()
                        continue
                    with self.lock:
                        self.clients.append({"sock": conn, "buf": b"", "headed": False, "peer": peer})
                elif s is self.udp:
                    data, peer = self.udp.recvfrom(65536)
                    with self.lock:
                        self.udp_peers.add(peer)
                    self.record("udp", data, peer, False)
                    for out in self.answer(data, peer):
                        self.udp.sendto(out, peer)
                else:
                    for c in clients:
                        if c["sock"] is s:
                            self.tcp_input(c)


def die_with_parent():
    # A test that dies must not leave its server behind.
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    die_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp-port", type=int, action="append", default=[])
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--control", type=int, required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--answer", default="")
    ap.add_argument("--servers", default="")
    ap.add_argument("--relay-direct", default=None)
    ap.add_argument("--current", default="")
    ap.add_argument("--media", default="")
    ap.add_argument("--map", default="")
    ap.add_argument("--sysinfo", type=int, default=1)
    query_pool.add_arguments(ap)
    im_node.add_arguments(ap)
    adverts.add_arguments(ap)
    papers.add_arguments(ap)
    a = ap.parse_args()
    a.servers = [x for x in a.servers.split(",") if x]
    a.relay_direct = None if a.relay_direct is None else [x for x in a.relay_direct.split(",") if x]
    a.map_addr, a.map_port = None, None
    if a.map:
        h, p = a.map.rsplit(":", 1)
        a.map_addr, a.map_port = h, int(p)
    try:
        Emulator(a).run()
    except SystemExit:
        pass
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
