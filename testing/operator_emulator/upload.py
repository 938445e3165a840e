#!/usr/bin/env python3
"""The operator's upload server: the block protocol on its own address (no HTTP head).

Frames: a 10-byte header (command little-endian 16 bits, serial and total length big-endian
32 bits) and attributes (type little-endian 16 bits, length big-endian 32 bits including the
6 header bytes, value). Numbers in attributes are big-endian 32 bits.

  3001 start   1601 path text, 1602 file size, 1604 block size
       answer  3002 with 100 status (0 accepted) and 1605 session id: 30 bytes
  3003 block   1605 session, 1603 block index (0 first), 1606 the block's bytes
       answer  3004 with 100 status: 20 bytes

Each session's file is put together by block index under the storage folder; paths that would
leave the folder are refused.

Control (one line a connection on 127.0.0.1:<control port>, one line back):
  mode normal | refuse | short | long | silent N | close N [TIMES] | status N
      refuse: the start is answered with status 1; short: the start answer lacks the session
      (20 bytes); long: every answer carries an extra attribute; silent N: no answer from
      block N on; close N TIMES: the connection is closed on receiving block N, the first TIMES
      times (default 1); status N: block N is answered with status 1
  sha256 PATH      hex digest of a stored file, or "none"
  connections      how many connections were accepted
  blocks           JSON list of [session, index, length] of every block received
  starts           JSON list of [path, size, block size] of every start received
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import threading

START, START_ANSWER, BLOCK, BLOCK_ANSWER = 3001, 3002, 3003, 3004
MAX_FRAME = 1 << 20


def frame(code, serial, attrs):
    body = b"".join(struct.pack("<H", t) + struct.pack(">I", len(v) + 6) + v for t, v in attrs)
    return struct.pack("<H", code) + struct.pack(">I", serial) + struct.pack(">I", 10 + len(body)) + body


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def parse_attrs(body):
    attrs = {}
    pos = 0
    while pos + 6 <= len(body):
        t = struct.unpack("<H", body[pos:pos + 2])[0]
        n = struct.unpack(">I", body[pos + 2:pos + 6])[0]
        if n < 6 or pos + n > len(body):
            break
        attrs.setdefault(t, body[pos + 6:pos + n])
        pos += n
    return attrs


def num(attrs, t):
    v = attrs.get(t)
    return struct.unpack(">I", v)[0] if v is not None and len(v) == 4 else None


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        part = conn.recv(n - len(out))
        if not part:
            return None
        out += part
    return out


class Server:
    def __init__(self, args):
        self.root = os.path.realpath(args.dir)
        os.makedirs(self.root, exist_ok=True)
        self.lock = threading.Lock()
        self.mode = ["normal"]
        self.closes_done = 0
        self.connections = 0
        self.sessions = {}
        self.next_session = 1000
        self.blocks = []
        self.starts = []

    def local_path(self, text):
        # Destinations come in Windows form too: "\" separators, a drive letter.
        name = text.decode("latin-1").replace("\\", "/")
        if len(name) >= 2 and name[1] == ":":
            name = name[2:]
        parts = [p for p in name.split("/") if p not in ("", ".")]
        if not parts or ".." in parts:
            return None
        path = os.path.realpath(os.path.join(self.root, *parts))
        return path if path.startswith(self.root + os.sep) else None

    def answer(self, code, serial, attrs):
        if self.mode[0] == "long":
            attrs = attrs + [(999, b"padding-padding")]
        return frame(code, serial, attrs)

    def on_start(self, serial, attrs):
        path = self.local_path(attrs.get(1601, b""))
        size = num(attrs, 1602)
        block = num(attrs, 1604)
        with self.lock:
            self.starts.append([attrs.get(1601, b"").decode("latin-1"), size, block])
            mode = self.mode[0]
            if mode == "refuse" or path is None or size is None or not block:
                return self.answer(START_ANSWER, serial, [(100, u32(1)), (1605, u32(0))])
            if mode == "short":
                return frame(START_ANSWER, serial, [(100, u32(0))])
            session = self.next_session
            self.next_session += 1
            self.sessions[session] = (path, size, block)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(size)
        return self.answer(START_ANSWER, serial, [(100, u32(0)), (1605, u32(session))])

    def on_block(self, serial, attrs):
        """The answer, None to stay silent, or "close"."""
        session = num(attrs, 1605)
        index = num(attrs, 1603)
        data = attrs.get(1606, b"")
        with self.lock:
            self.blocks.append([session, index, len(data)])
            mode = self.mode
            if mode[0] == "silent" and index >= mode[1]:
                return None
            if mode[0] == "close" and index == mode[1] and self.closes_done < mode[2]:
                self.closes_done += 1
                return "close"
            known = self.sessions.get(session)
        status = 0
        if known is None or index is None or index * known[2] + len(data) > known[1]:
            status = 2
        else:
            with open(known[0], "r+b") as f:
                f.seek(index * known[2])
                f.write(data)
        if mode[0] == "status" and index == mode[1]:
            status = 1
        return self.answer(BLOCK_ANSWER, serial, [(100, u32(status))])

    def serve(self, conn):
        with conn:
            while True:
                head = recv_exact(conn, 10)
                if head is None:
                    return
                code = struct.unpack("<H", head[0:2])[0]
                serial, total = struct.unpack(">II", head[2:10])
                if total < 10 or total > MAX_FRAME:
                    return
                body = recv_exact(conn, total - 10)
                if body is None:
                    return
                attrs = parse_attrs(body)
                if code == START:
                    out = self.on_start(serial, attrs)
                elif code == BLOCK:
                    out = self.on_block(serial, attrs)
                else:
                    continue
                if out == "close":
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                if out is not None:
                    conn.sendall(out)

    def control(self, line):
        words = line.split()
        if not words:
            return "?"
        cmd = words[0]
        with self.lock:
            if cmd == "mode":
                args = [int(w) for w in words[2:]]
                if words[1] == "close" and len(args) < 2:
                    args.append(1)
                self.mode = [words[1]] + args
                self.closes_done = 0
                return "ok"
            if cmd == "connections":
                return str(self.connections)
            if cmd == "blocks":
                return json.dumps(self.blocks)
            if cmd == "starts":
                return json.dumps(self.starts)
        if cmd == "sha256":
            path = self.local_path(" ".join(words[1:]).encode("latin-1"))
            if path is None or not os.path.isfile(path):
                return "none"
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()
        return "?"

    def accept_loop(self, listener):
        while True:
            conn, _ = listener.accept()
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def control_loop(self, listener):
        while True:
            conn, _ = listener.accept()
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    part = conn.recv(4096)
                    if not part:
                        break
                    data += part
                try:
                    reply = self.control(data.decode("latin-1").strip())
                except (ValueError, IndexError):
                    reply = "?"
                conn.sendall(reply.encode("latin-1") + b"\n")


def listen(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    return s


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.2")
    p.add_argument("--port", type=int, default=16000)
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--dir", required=True)
    args = p.parse_args()
    server = Server(args)
    data = listen(args.host, args.port)
    control = listen("127.0.0.1", args.control_port)
    threading.Thread(target=server.accept_loop, args=(data,), daemon=True).start()
    print("ready", flush=True)
    server.control_loop(control)


if __name__ == "__main__":
    sys.exit(main())
