#!/usr/bin/env python3
"""A scripted HTTP server for the uploader's answers that a real server does not give on demand.

  http_answerer.py --port P --mode MODE --log FILE [--host H]

Modes:
  status N     reads the request and its body, answers N
  continue     answers "100 Continue" after the head, reads the body, answers 201
  early N      answers N right after the head, reads nothing of the body, closes
  silent       reads the request and its body and never answers
  endless      reads the request, then sends a status line and header lines without end
  keepalive N [M]  answers N to each request and keeps the connection for the next, up to M
               answers on one connection; the request after the M-th is read whole and the
               connection closed unanswered, as by a server whose idle time ran out just then

Every request goes to the log as one JSON line: method, target, headers, body length and the
body's SHA-256 (in keepalive mode also the connection's number and whether it was answered). A line "ready" on standard output says the port is open.
"""
import argparse
import hashlib
import json
import socket
import sys
import threading
import time

REASONS = {100: "Continue", 200: "OK", 201: "Created", 202: "Accepted", 203: "Non-Authoritative Information",
           204: "No Content", 205: "Reset Content", 401: "Unauthorized", 403: "Forbidden",
           405: "Not Allowed", 407: "Proxy Authentication Required", 500: "Internal Server Error"}


def status_line(code):
    return ("HTTP/1.1 %d %s\r\n" % (code, REASONS.get(code, "Status"))).encode()


def read_head(conn, data=b""):
    while b"\r\n\r\n" not in data:
        part = conn.recv(4096)
        if not part:
            return None, b""
        data += part
        if len(data) > 65536:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def parse_head(head):
    """The request line's method and target, the headers by lower-case name, the body's length."""
    lines = head.split("\r\n")
    method, target = (lines[0].split(" ") + ["", ""])[:2]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, headers, int(headers.get("content-length", "0") or 0)


def read_body_keep_rest(conn, rest, length):
    """The body of `length` bytes; what came beyond it is the next request's and is returned."""
    digest = hashlib.sha256()
    data = bytearray(rest)
    while len(data) < length:
        part = conn.recv(min(65536, length - len(data)))
        if not part:
            break
        data += part
    body, rest = bytes(data[:length]), bytes(data[length:])
    digest.update(body)
    return len(body), digest.hexdigest(), rest


def read_body(conn, rest, length):
    digest = hashlib.sha256()
    got = 0
    if rest:
        digest.update(rest[:length])
        got = min(len(rest), length)
    while got < length:
        part = conn.recv(min(65536, length - got))
        if not part:
            break
        digest.update(part)
        got += len(part)
    return got, digest.hexdigest()


class Answerer:
    def __init__(self, args):
        self.mode = args.mode
        self.log = args.log
        self.lock = threading.Lock()
        self.connections = 0

    def record(self, entry):
        with self.lock, open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve_keepalive(self, conn):
        with self.lock:
            self.connections += 1
            number = self.connections
        limit = self.mode[2] if len(self.mode) > 2 else None
        answered = 0
        rest = b""
        with conn:
            while True:
                head, rest = read_head(conn, rest)
                if head is None:
                    return
                method, target, headers, length = parse_head(head)
                got, digest, rest = read_body_keep_rest(conn, rest, length)
                answer = limit is None or answered < limit
                self.record({"method": method, "target": target, "headers": headers, "length": length,
                             "body": got, "sha256": digest, "connection": number, "answered": answer})
                if not answer:
                    return
                conn.sendall(status_line(self.mode[1]) + b"Content-Length: 0\r\n\r\n")
                answered += 1

    def serve(self, conn):
        if self.mode[0] == "keepalive":
            self.serve_keepalive(conn)
            return
        with conn:
            head, rest = read_head(conn)
            if head is None:
                return
            method, target, headers, length = parse_head(head)
            entry = {"method": method, "target": target, "headers": headers, "length": length}
            mode = self.mode[0]
            if mode == "early":
                # Recorded before the answer, which the client may act on at once.
                entry["body"] = 0
                self.record(entry)
                conn.sendall(status_line(self.mode[1]) + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                time.sleep(0.5)
                return
            if mode == "continue":
                conn.sendall(status_line(100) + b"\r\n")
            got, digest = read_body(conn, rest, length)
            entry["body"] = got
            entry["sha256"] = digest
            self.record(entry)
            if mode == "silent":
                while conn.recv(4096):
                    pass
                return
            if mode == "endless":
                conn.sendall(status_line(200))
                try:
                    n = 0
                    while True:
                        conn.sendall(b"X-Filler-%d: %s\r\n" % (n, b"x" * 100))
                        n += 1
                except OSError:
                    return
            code = 201 if mode == "continue" else self.mode[1]
            conn.sendall(status_line(code) + b"Content-Length: 0\r\n\r\n")
            while conn.recv(4096):
                pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=80)
    p.add_argument("--mode", nargs="+", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    args.mode = [args.mode[0]] + [int(w) for w in args.mode[1:]]
    answerer = Answerer(args)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.host, args.port))
    s.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=answerer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
