#!/usr/bin/python3
"""The rendezvous server on TCP and UDP port 8080, as far as the engine's rendezvous link and
its login over the shared UDP channel need it.

Written from the message layouts below (standard library only), apart from the engine's C++
framing, so that a misreading in the engine's own framing shows up against it.

Requests: the rendezvous messages, each opening with a 16-bit big-endian length word that
counts the whole message; 0x1000 is added to it when the body is scrambled (every byte from
offset 6 rotated left by 5 bits, a 4-byte tail appended). Word 1 is the message type, word 2
the number of the task that asks; a requester's 20-byte peer id follows at offset 6.

Answers: one per link, then the server waits for the client to close: length (16-bit, whole
frame), type (16-bit), task number (16-bit), then the zlib-compressed body. The body, once
inflated, is scrambled like a request body (rotated left by 5, with a tail).

UDP: every datagram is one message (word 0 its exact length; 0x1000 added when scrambled).
Replies go back to the address the datagram came from and carry that address as the public one
the server sees: login (0x1001 plain, 0x6001 scrambled, result 0 with address, port and the
keep-alive interval), keep-alive (0x1003: the sender's id and result 0), logout, task event,
share list (0x1017, the request's sequence and result 0), peer query (0x1007, paged as on TCP),
publish (0x1004 from a share's own link, scrambled or plain: the sender's id and result 0), URL
report (0x1006 from an HTTP task's own link: the sender's id and result 0).
The questions of HTTP/FTP downloads (0x1014, 0x1015, 0x6015) are answered by url_answers.py.
Server replies over UDP carry their exact length in word 0, without the scrambling mark.

Peer lists (0x1007) are paged: `pagesize` entries a page, the next page value after them (0xFF
after the last). They name the engines that published the asked hash (at the address and with
the NAT type of their last login; never the asker itself), then the added peers; without either,
one emulated peer on one page.

Usage: rendezvous_emulator.py --port 8080 --control C [--bind 127.0.0.1]

The control port takes one command a line (TCP) and answers one line:
  received          JSON list of the requests received: {"link","length","scrambled","type",
                    "task","peer_id","hex"}
  links             number of links accepted so far
  script A [A ...]  actions for the next links, one each, in order; afterwards "answer":
                    answer | delay:MS | silence | close | double | oversize | corrupt | bomb
                    | short | task:N (answer naming task N instead of the asker)
  clear             forgets the requests and the script
  published         JSON object: each published hash (hex) and the peer ids that published it
  listnat N         the NAT type peer lists give publishers ("login": the one they logged in with)
  listaddr IP       the public address peer lists give publishers ("seen": the one they logged in from);
                    engines on one machine all come from 127.0.0.1 and would take each other for
                    neighbours behind one NAT
  udp T A [A ...]   actions for the next UDP requests of type T (hex, e.g. 1001, 6001, 1003;
                    "any" for every type), one each, in order; afterwards "answer":
                    answer | silence | result:N (login or keep-alive result N) |
                    redirect:IP:PORT (login result 5) | reject-other (keep-alive refused naming
                    another id) | short (reply cut before its last field) | zero (redirect or
                    public address 0.0.0.0:0)
  mute on|off       while on, no UDP request is answered
  interval N        keep-alive interval the login replies give (40)
  public IP PORT    the public address login replies give instead of the one seen ("seen" resets)
  order H ID MODE IP UDP TCP [TO]
                    pushes a connect order (0x2003) to the engine's last login address, or to
                    the login address TO ("IP:PORT"): info-hash H (40 hex digits), peer id ID
                    (20 characters), mode, address and ports
  push HEX          sends these raw bytes to the engine's last login address
  listto TO PAGE    sends peer list page PAGE (0x1007 reply, scrambled) to the address TO
                    ("IP:PORT"), as the server answers a download's own UDP link
  holdlist on|off   while on, every peer list is empty (no publisher, no emulated peer): a
                    client waits for its peers as long as the test wants
  addpeer ID NAT PUBIP PUBPORT PRIVIP PRIVPORT
                    adds a peer to every peer list
  pagesize N        entries per peer-list page (10)
  count T           number of UDP requests of type T (hex)
  lastbody T        the unscrambled body (from offset 6, hex) of the last UDP request of type T,
                    followed by " ok" when it was a secure login with a valid check; "-" for none
  lasthex T         the same request as it arrived
  engine            the engine's last login address "IP:PORT" (empty before a login)
  engines           every engine that logged in, "ID@IP:PORT" each, in order of first login
  natof ID          the NAT type the engine ID gave in its last login ("-" before one)
  orders            the connect orders sent for introductions, "FROM>TO:MODE" each, in order
  quit
"""

import argparse
import json
import random
import socket
import struct
import threading
import time
import zlib

import url_answers

LOCK = threading.Lock()
RECEIVED = []
SCRIPT = []
LINKS = [0]
UDP_SCRIPTS = {}  # type (int, or "any") -> list of actions
STATE = {"mute": False, "interval": 40, "public": None, "engine": None, "pagesize": 10, "listnat": None,
         "listaddr": None, "holdlist": False}
PEERS = []  # 33-byte peer-list entries
FIRST_LOGINS = {}  # peer id text -> address of its first login
LOGINS = {}  # peer id -> (address seen, NAT type, private address bytes, private port bytes)
PUBLISHED = {}  # info-hash -> list of peer ids
ORDERS = []  # "FROM>TO:MODE" of each introduction passed on
UDP_SOCK = [None]


def rotl(b, n):
    return ((b << n) | (b >> (8 - n))) & 0xFF


def scramble(body):
    """Rotates every byte left by 5 and appends the 4-byte tail of a random r."""
    r = random.randint(16384, 32767)
    hi, lo = r >> 8, r & 0xFF
    return bytes(rotl(b, 5) for b in body) + bytes([hi, lo, hi ^ lo, hi])


def unscramble(body):
    return bytes(rotl(b, 3) for b in body)


def frame(msg_type, task, body):
    packed = zlib.compress(body)
    return struct.pack(">HHH", 6 + len(packed), msg_type, task) + packed


def peer_entry(peer_id, nat, pub_ip, pub_port, priv_ip, priv_port):
    return peer_id.encode("latin-1")[:20].ljust(20, b"0") + bytes([nat]) + socket.inet_aton(pub_ip) + \
        struct.pack(">H", pub_port) + socket.inet_aton(priv_ip) + struct.pack(">H", priv_port)


def publisher_entries(info_hash, asker):
    """Entries for the engines that published `info_hash`, the asker left out. Called under LOCK."""
    out = []
    for peer_id in PUBLISHED.get(info_hash, []):
        if peer_id == asker or peer_id not in LOGINS:
            continue
        (ip, port), nat, priv_ip, priv_port = LOGINS[peer_id]
        if STATE["listnat"] is not None:
            nat = STATE["listnat"]
        if STATE["listaddr"] is not None:
            ip = STATE["listaddr"]
        out.append(peer_id + bytes([nat]) + socket.inet_aton(ip) + struct.pack(">H", port) + priv_ip + priv_port)
    return out


def peer_page(page, info_hash=b"", asker=b""):
    """Body of the peer list page `page`: result, next page value, a spare byte, entries."""
    with LOCK:
        if STATE["holdlist"]:
            return bytes([0, 0xFF, 0])
        peers = publisher_entries(info_hash, asker) + list(PEERS)
        peers = peers or [peer_entry("RiV0222-emulatedpeer", 2, "192.0.2.7", 6881, "10.0.0.7", 6881)]
        size = max(1, STATE["pagesize"])
    first = page * size
    chunk = peers[first:first + size]
    following = page + 1 if first + size < len(peers) and page + 1 < 0xFF else 0xFF
    return bytes([0, following, 0]) + b"".join(chunk)


def asked_page(body):
    """The page value of a whole peer query (kind, page, hash after the id); 0 for anything shorter."""
    return body[21] if len(body) >= 42 else 0


def asked_list(body):
    """The asked page of the peer list for a peer query body (from offset 6)."""
    return peer_page(asked_page(body), body[22:42], body[:20])


def answer_body(msg_type, body=b""):
    """A plausible reply: the asked page of the peer list, else result 0."""
    if msg_type == 0x1007:
        return scramble(asked_list(body))
    url_reply = url_answers.tcp_body(msg_type, body, scramble)
    if url_reply is not None:
        return url_reply
    return scramble(bytes([0]))


def read_request(conn):
    """One request, or None when the link ended first."""
    head = b""
    while len(head) < 2:
        part = conn.recv(2 - len(head))
        if not part:
            return None
        head += part
    word = struct.unpack(">H", head)[0]
    scrambled = bool(word & 0x1000)
    length = word - 0x1000 if scrambled else word
    if length < 6:
        return None
    data = head
    while len(data) < length:
        part = conn.recv(length - len(data))
        if not part:
            return None
        data += part
    return data, scrambled


def serve(conn, link):
    with LOCK:
        action = SCRIPT.pop(0) if SCRIPT else "answer"
    try:
        got = read_request(conn)
        if got is None:
            return
        data, scrambled = got
        msg_type, task = struct.unpack(">HH", data[2:6])
        body = unscramble(data[6:-4]) if scrambled else data[6:]
        with LOCK:
            RECEIVED.append({"link": link, "length": len(data), "scrambled": scrambled, "type": msg_type,
                             "task": task, "peer_id": body[:20].decode("latin-1"), "hex": data.hex()})
        if action.startswith("task:"):
            task = int(action[5:])
            action = "answer"
        if action.startswith("delay:"):
            time.sleep(int(action[6:]) / 1000.0)
            action = "answer"
        good = frame(msg_type, task, answer_body(msg_type, body))
        if action == "answer":
            conn.sendall(good)
        elif action == "double":
            conn.sendall(good + frame(msg_type, task, answer_body(msg_type, body)))
        elif action == "silence":
            pass
        elif action == "close":
            return
        elif action == "oversize":
            # A length word the link's buffer can never hold, and the bytes to go with it.
            conn.sendall(struct.pack(">HHH", 20000, msg_type, task) + bytes(19994))
        elif action == "corrupt":
            conn.sendall(struct.pack(">HHH", 6 + 12, msg_type, task) + b"not zlib at all"[:12])
        elif action == "bomb":
            packed = zlib.compress(bytes(60000), 9)  # inflates far past six times its size
            conn.sendall(struct.pack(">HHH", 6 + len(packed), msg_type, task) + packed)
        elif action == "short":
            conn.sendall(struct.pack(">HHH", 4, msg_type, task))
        # One answer per link: wait for the client to close it.
        conn.settimeout(60)
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def udp_reply(msg_type, seq, body, scrambled):
    """A server datagram: exact length in word 0, the body rotated when scrambled."""
    if scrambled:
        body = scramble(body)
    return struct.pack(">HHH", 6 + len(body), msg_type, seq) + body


def next_udp_action(msg_type):
    with LOCK:
        if STATE["mute"]:
            return "silence"
        for key in (msg_type, "any"):
            if UDP_SCRIPTS.get(key):
                return UDP_SCRIPTS[key].pop(0)
    return "answer"


def login_body(peer_id, seen, action):
    with LOCK:
        interval = STATE["interval"]
        public = STATE["public"] or seen
    result = 0
    address, port = public
    if action.startswith("result:"):
        result = int(action[7:])
    elif action.startswith("redirect:"):
        _, ip, p = action.split(":")
        result, address, port = 5, ip, int(p)
    if action == "zero":
        address, port = "0.0.0.0", 0
        result = 5
    body = peer_id + bytes([result]) + socket.inet_aton(address) + struct.pack(">H", port)
    if result != 5:
        body += struct.pack(">H", interval)
    if action == "short":
        body = body[:-1]
    return body


def serve_udp(data, seen):
    if len(data) < 6:
        return
    word, msg_type, seq = struct.unpack(">HHH", data[:6])
    scrambled = bool(word & 0x1000) and word - 0x1000 == len(data)
    if not scrambled and word != len(data):
        with LOCK:
            RECEIVED.append({"udp": True, "malformed": True, "from": "%s:%d" % seen, "hex": data.hex()})
        return
    body = unscramble(data[6:-4]) if scrambled else data[6:]
    peer_id = body[:20]
    record = {"udp": True, "from": "%s:%d" % seen, "length": len(data), "scrambled": scrambled,
              "type": msg_type, "seq": seq, "peer_id": peer_id.decode("latin-1"), "hex": data.hex(),
              "body": body.hex()}
    if msg_type == 0x6001 and len(body) >= 34:
        q = struct.unpack(">I", body[28:32])[0]
        record["check_ok"] = body[32] == ((q & 0xFF) & (q >> 24)) and body[33] == (((q >> 8) ^ (q >> 16)) & 0xFF)
    with LOCK:
        RECEIVED.append(record)
        if msg_type in (0x1001, 0x6001):
            STATE["engine"] = seen
            FIRST_LOGINS.setdefault(peer_id.decode("latin-1"), seen)
            if len(body) >= 28:
                LOGINS[peer_id] = (seen, body[21], body[22:26], body[26:28])
        if msg_type == 0x1004 and len(body) >= 40:
            publishers = PUBLISHED.setdefault(body[20:40], [])
            if peer_id not in publishers:
                publishers.append(peer_id)
    action = next_udp_action(msg_type)
    if action == "silence":
        return
    if msg_type in (0x1001, 0x6001):
        reply = udp_reply(msg_type, seq, login_body(peer_id, seen, action), msg_type == 0x6001)
    elif msg_type == 0x1003:
        result = int(action[7:]) if action.startswith("result:") else 0
        who = b"RiV0222-someoneelse0" if action == "reject-other" else peer_id
        if action == "reject-other":
            result = result or 1
        reply = udp_reply(msg_type, seq, who + bytes([result]), True)
    elif msg_type == 0x1017:
        reply = udp_reply(msg_type, seq, peer_id + bytes([0]), True)
    elif msg_type == 0x1007:
        reply = udp_reply(msg_type, seq, asked_list(body), True)
    elif msg_type in (0x1004, 0x1006):
        result = int(action[7:]) if action.startswith("result:") else 0
        reply = udp_reply(msg_type, seq, peer_id + bytes([result]), True)
    elif msg_type in (0x1002, 0x1008):
        reply = udp_reply(msg_type, seq, peer_id + bytes([0]), False)
    elif msg_type == 0x2001:
        passed = introduce(body, seen)
        reply = udp_reply(msg_type, seq, peer_id + bytes([0 if passed else 1]), True)
        if passed is not None:
            order, target, mode = passed
            # The link goes first, so that the call finds no peer of that id.
            if mode == 0:
                UDP_SOCK[0].sendto(reply, seen)
            UDP_SOCK[0].sendto(order, target)
            return
    else:
        return
    UDP_SOCK[0].sendto(reply, seen)


def introduce(body, seen):
    """Passes an introduction on to the peer it names; None when that peer never logged in."""
    if len(body) < 60:
        return None
    asker, wanted, info_hash = body[:20], body[20:40], body[40:60]
    with LOCK:
        if wanted not in LOGINS:
            return None
        target = LOGINS[wanted][0]
        mode, listen = (LOGINS[asker][1], LOGINS[asker][3]) if asker in LOGINS else (0, b"\0\0")
        ORDERS.append("%s>%s:%d" % (asker.decode("latin-1"), wanted.decode("latin-1"), mode))
    order = asker + info_hash + bytes([mode]) + socket.inet_aton(seen[0]) + struct.pack(">H", seen[1]) + listen
    return udp_reply(0x2003, 0, order, True), target, mode


def push_to_engine(data, to=None):
    with LOCK:
        engine = STATE["engine"]
    if to is not None:
        ip, port = to.rsplit(":", 1)
        engine = (ip, int(port))
    if engine is None:
        return "no engine"
    UDP_SOCK[0].sendto(data, engine)
    return "ok"


def connect_order(words):
    hash_hex, peer_id, mode, ip, udp_port, tcp_port = words[:6]
    body = peer_id.encode("latin-1")[:20].ljust(20, b"0") + bytes.fromhex(hash_hex) + bytes([int(mode)]) + \
        socket.inet_aton(ip) + struct.pack(">HH", int(udp_port), int(tcp_port))
    return udp_reply(0x2003, 0, body, True)


def udp_control(cmd, words):
    """Control commands of the UDP side; None for a command it does not know. Called under LOCK."""
    if cmd == "udp":
        key = "any" if words[0] == "any" else int(words[0], 16)
        UDP_SCRIPTS.setdefault(key, []).extend(words[1:])
        return "ok"
    if cmd == "mute":
        STATE["mute"] = words[0] == "on"
        return "ok"
    if cmd == "interval":
        STATE["interval"] = int(words[0])
        return "ok"
    if cmd == "public":
        STATE["public"] = None if words[0] == "seen" else (words[0], int(words[1]))
        return "ok"
    if cmd == "addpeer":
        PEERS.append(peer_entry(words[0], int(words[1]), words[2], int(words[3]), words[4], int(words[5])))
        return "ok"
    if cmd == "pagesize":
        STATE["pagesize"] = int(words[0])
        return "ok"
    if cmd in ("count", "lastbody", "lasthex"):
        t = int(words[0], 16)
        mine = [r for r in RECEIVED if r.get("udp") and r.get("type") == t]
        if cmd == "count":
            return str(len(mine))
        if not mine:
            return "-"
        return mine[-1]["body" if cmd == "lastbody" else "hex"] + (" ok" if mine[-1].get("check_ok") else "")
    if cmd == "engine":
        return "%s:%d" % STATE["engine"] if STATE["engine"] else ""
    if cmd == "engines":
        return " ".join("%s@%s:%d" % (i, a[0], a[1]) for i, a in FIRST_LOGINS.items())
    if cmd == "natof":
        login = LOGINS.get(words[0].encode("latin-1")) if words else None
        return str(login[1]) if login else "-"
    if cmd == "orders":
        return " ".join(ORDERS)
    if cmd == "published":
        return json.dumps({h.hex(): [i.decode("latin-1") for i in ids] for h, ids in PUBLISHED.items()})
    if cmd == "listaddr":
        STATE["listaddr"] = None if words[0] == "seen" else words[0]
        return "ok"
    if cmd == "holdlist":
        STATE["holdlist"] = words[0] == "on"
        return "ok"
    if cmd == "listnat":
        STATE["listnat"] = None if words[0] == "login" else int(words[0])
        return "ok"
    return None


def control(conn, stop):
    with conn, conn.makefile("rw") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            cmd = words[0]
            with LOCK:
                if cmd == "received":
                    out = json.dumps(RECEIVED)
                elif cmd == "links":
                    out = str(LINKS[0])
                elif cmd == "script":
                    SCRIPT.extend(words[1:])
                    out = "ok"
                elif cmd == "clear":
                    RECEIVED.clear()
                    PUBLISHED.clear()
                    SCRIPT.clear()
                    UDP_SCRIPTS.clear()
                    out = "ok"
                elif cmd == "quit":
                    stop.set()
                    out = "bye"
                elif cmd in ("order", "push", "listto"):
                    out = None
                else:
                    out = udp_control(cmd, words[1:]) or url_answers.control(cmd, words[1:]) or \
                        ("" if cmd in ("engine", "engines", "orders") else "unknown")
            if cmd == "order":
                out = push_to_engine(connect_order(words[1:]), words[7] if len(words) > 7 else None)
            elif cmd == "push":
                out = push_to_engine(bytes.fromhex(words[1]))
            elif cmd == "listto":
                out = push_to_engine(udp_reply(0x1007, 0, peer_page(int(words[2])), True), words[1])
            f.write(out + "\n")
            f.flush()


def listen(bind, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((bind, port))
    s.listen(16)
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--control", type=int, required=True)
    p.add_argument("--bind", default="127.0.0.1")
    a = p.parse_args()
    stop = threading.Event()
    server, ctl = listen(a.bind, a.port), listen(a.bind, a.control)

    def accept_links():
        while not stop.is_set():
            conn, _ = server.accept()
            with LOCK:
                LINKS[0] += 1
                link = LINKS[0]
            threading.Thread(target=serve, args=(conn, link), daemon=True).start()

    def accept_control():
        while not stop.is_set():
            conn, _ = ctl.accept()
            threading.Thread(target=control, args=(conn, stop), daemon=True).start()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((a.bind, a.port))
    UDP_SOCK[0] = udp

    def receive_datagrams():
        while not stop.is_set():
            data, seen = udp.recvfrom(65536)
            try:
                serve_udp(data, seen)
            except (OSError, ValueError, struct.error):
                pass

    threading.Thread(target=receive_datagrams, daemon=True).start()
    threading.Thread(target=accept_links, daemon=True).start()
    threading.Thread(target=accept_control, daemon=True).start()
    stop.wait()


if __name__ == "__main__":
    main()
