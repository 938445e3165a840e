"""What the operator's server does for queries that several servers answer.

Init session: request 3702 (attribute 2152, 8-bit, session kind 2) is answered by 3703 with
RET_STATUS (100) and one attribute 2006 per server that supports such queries, each an
address in the address_info wire form (length byte, decimal digits of the address's four
network-order bytes read as a little-endian 32-bit number, length byte, decimal digits of the
port read the same way).

Queries: a request of the configured query code is answered with code + 1 and the request's
serial number, RET_STATUS 0 and one attribute 104 (text "<name>:<index>") per result. A
stepwise request carries 2010 (position of the first result wanted) and 2011 (number wanted),
both 16-bit and written low byte first; the answer holds that block of this server's results
and 2012 (8-bit) when nothing follows it. A request without them (sent to every server at
once) gets every result and 2012. Several emulator instances, each bound to its own address,
stand for the supporting servers.

Over TCP the client reaches another server through its current one: a relay frame 104 whose
route (214: 0xFFFFFFFF, 0xFFFF, IPv4 address and port in network order) names a server of the
supporting list carries the query in 215. The current server hands the query on to that
server over UDP, waits for its answer and relays the answer back in 215 of a frame 104.

Options: --pool-init answer|withhold|fail   --pool-servers a:p,b:p
         --query-code N  --query-results N  --query-name TEXT (default: the bound address)
Control: pool-init MODE | pool-servers a:p,b:p | query-results N
"""

import socket
import struct

INIT_REQ, INIT_RSP = 3702, 3703
RET_STATUS, RESULT = 100, 104
RELAY, ROUTE, INNER = 104, 214, 215
SERVER, POSITION, COUNT, NO_MORE = 2006, 2010, 2011, 2012


def add_arguments(ap):
    ap.add_argument("--pool-init", default="answer", choices=["answer", "withhold", "fail"])
    ap.add_argument("--pool-servers", default="")
    ap.add_argument("--query-code", type=int, default=0)
    ap.add_argument("--query-results", type=int, default=0)
    ap.add_argument("--query-name", default="")


def parse_servers(text):
    out = []
    for entry in text.split(","):
        if entry:
            h, p = entry.rsplit(":", 1)
            out.append((h, int(p)))
    return out


def low_first_u16(value):
    # Only a value of exactly two bytes is one.
    if len(value) != 2:
        return None
    return struct.unpack("<H", value)[0]


class QueryPool:
    def __init__(self, args, frame, parse, address_info):
        self.frame = frame
        self.parse = parse
        self.bind = args.bind
        self.address_info = address_info
        self.init_mode = args.pool_init
        self.servers = parse_servers(args.pool_servers)
        self.code = args.query_code
        self.total = args.query_results
        self.name = args.query_name or args.bind

    def answer(self, code, serial, attrs):
        """Frames to send back, or None when the request is not one of ours."""
        if code == INIT_REQ:
            if self.init_mode == "withhold":
                return []
            if self.init_mode == "fail":
                return [self.frame(INIT_RSP, serial, [(RET_STATUS, struct.pack(">I", 1))])]
            out = [(RET_STATUS, struct.pack(">I", 0))]
            out += [(SERVER, self.address_info(h, p)) for h, p in self.servers]
            return [self.frame(INIT_RSP, serial, out)]
        if code == RELAY:
            return self.relay(serial, attrs)
        if self.code and code == self.code:
            first = {}
            for t, v in attrs:
                first.setdefault(t, v)
            start = low_first_u16(first.get(POSITION, b""))
            count = low_first_u16(first.get(COUNT, b""))
            if start is None or count is None:
                start, count = 0, self.total
            out = [(RET_STATUS, struct.pack(">I", 0))]
            for i in range(start, min(start + count, self.total)):
                out.append((RESULT, ("%s:%d" % (self.name, i)).encode()))
            if start + count >= self.total:
                out.append((NO_MORE, b"\x01"))
            return [self.frame(code + 1, serial, out)]
        return None

    def relay(self, serial, attrs):
        first = {}
        for t, v in attrs:
            first.setdefault(t, v)
        route, inner = first.get(ROUTE, b""), first.get(INNER, b"")
        if len(route) != 12 or not inner:
            return None
        dest = (socket.inet_ntoa(route[6:10]), struct.unpack(">H", route[10:12])[0])
        if dest not in self.servers:
            return None
        if dest[0] == self.bind:
            p = self.parse(inner)
            answers = self.answer(p[0], p[1], p[3]) if p else None
            answer = answers[0] if answers else None
        else:
            answer = self.ask(inner, dest)
        if answer is None:
            return []
        return [self.frame(RELAY, serial, [(INNER, answer), (RESULT, b"")])]

    def ask(self, query, dest):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((self.bind, 0))
            s.settimeout(2.0)
            s.sendto(query, dest)
            return s.recvfrom(65536)[0]
        except OSError:
            return None
        finally:
            s.close()

    def control(self, words):
        """The answer to a control line, or None when it is not one of ours."""
        cmd = words[0]
        if cmd == "pool-init" and len(words) > 1 and words[1] in ("answer", "withhold", "fail"):
            self.init_mode = words[1]
            return "ok"
        if cmd == "pool-servers":
            self.servers = parse_servers(words[1] if len(words) > 1 else "")
            return "ok"
        if cmd == "query-results" and len(words) > 1:
            self.total = int(words[1])
            return "ok"
        return None
