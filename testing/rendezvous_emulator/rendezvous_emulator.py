#!/usr/bin/python3
"""The rendezvous server's TCP side (port 8080), as far as the engine's rendezvous link needs it.

Written from the protocol description alone (standard library only), so that a misreading in
the engine's own framing shows up against it.

Requests: the rendezvous messages, each opening with a 16-bit big-endian length word that
counts the whole message; 0x1000 is added to it when the body is scrambled (every byte from
offset 6 rotated left by 5 bits, a 4-byte tail appended). Word 1 is the message type, word 2
the number of the task that asks; a requester's 20-byte peer id follows at offset 6.

Answers: one per link, then the server waits for the client to close: length (16-bit, whole
frame), type (16-bit), task number (16-bit), then the zlib-compressed body. The body, once
inflated, is scrambled like a request body (rotated left by 5, with a tail).

Usage: rendezvous_emulator.py --port 8080 --control C [--bind 127.0.0.1]

The control port takes one command a line (TCP) and answers one line:
  received          JSON list of the requests received: {"link","length","scrambled","type",
                    "task","peer_id","hex"}
  links             number of links accepted so far
  script A [A ...]  actions for the next links, one each, in order; afterwards "answer":
                    answer | delay:MS | silence | close | double | oversize | corrupt | bomb
                    | short | task:N (answer naming task N instead of the asker)
  clear             forgets the requests and the script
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

LOCK = threading.Lock()
RECEIVED = []
SCRIPT = []
LINKS = [0]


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


def answer_body(msg_type):
    """A plausible reply: a peer list that is the last page and holds one peer."""
    if msg_type == 0x1007:
        entry = b"RiV0222-emulatedpeer" + bytes([2]) + socket.inet_aton("192.0.2.7") + \
            struct.pack(">H", 6881) + socket.inet_aton("10.0.0.7") + struct.pack(">H", 6881)
        return scramble(bytes([0, 0xFF, 0]) + entry)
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
        good = frame(msg_type, task, answer_body(msg_type))
        if action == "answer":
            conn.sendall(good)
        elif action == "double":
            conn.sendall(good + frame(msg_type, task, answer_body(msg_type)))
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
                    SCRIPT.clear()
                    out = "ok"
                elif cmd == "quit":
                    stop.set()
                    out = "bye"
                else:
                    out = "unknown"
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

    threading.Thread(target=accept_links, daemon=True).start()
    threading.Thread(target=accept_control, daemon=True).start()
    stop.wait()


if __name__ == "__main__":
    main()
