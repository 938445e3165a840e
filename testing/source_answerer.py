#!/usr/bin/env python3
"""A scripted HTTP source for the answers nginx will not give: odd headers, lengths of 4 GiB,
redirects with line breaks, headers without end, bodies cut by FIN or by RST.

  source_answerer.py --address A --port P --file F --log L

Paths: /lower (lower-case and repeated headers, a name inside a value), /notype (no
Content-Type), /huge (a length of 4 GiB), /crlf (a Location with a bare CR), /noend (header
lines without end), /fin (half the body, then FIN), /rst (no length, the body, then RST),
/plain (no length, the body, then FIN). Each request's path goes to the log, one a line.
A line "ready" on standard output says the port is open.
"""
import argparse
import socket
import struct
import threading


def serve(conn, body, log):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            part = conn.recv(4096)
            if not part:
                return
            data += part
        path = data.split(b" ")[1].decode("latin-1")
        with open(log, "a") as f:
            f.write(path + "\n")
        n = len(body)
        if path == "/lower":
            conn.sendall(b"HTTP/1.1 200 OK\r\nx-note: Content-Length: 5\r\ncontent-length:%d\r\n"
                         b"CONTENT-LENGTH:  %d\r\ncontent-type: application/octet-stream\r\n\r\n" % (n, n) + body)
        elif path == "/notype":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n + body)
        elif path == "/huge":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\nContent-Type: x/y\r\n\r\n" + body)
        elif path == "/crlf":
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://198.51.100.10/notype\rX: y\r\n\r\n")
        elif path == "/noend":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            for i in range(20000):
                conn.sendall(b"X-Filler-%d: %s\r\n" % (i, b"f" * 40))
        elif path == "/fin":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: x/y\r\n\r\n" % n + body[: n // 2])
        elif path in ("/rst", "/plain"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + body)
            if path == "/rst":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--file", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    body = open(a.file, "rb").read()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.address, a.port))
    s.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, body, a.log), daemon=True).start()


if __name__ == "__main__":
    main()
