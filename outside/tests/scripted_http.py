#!/usr/bin/env python3
"""Answers nginx does not give on demand, by path: /chunked (a chunked body of 300000 bytes),
/short (announces 1000 bytes, sends 500 and closes), /stall (announces 1000000 bytes, sends 100
and then nothing). A line "ready" on standard output says the port is open.

  scripted_http.py PORT
"""
import socket
import sys
import threading
import time


def serve(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            part = conn.recv(4096)
            if not part:
                return
            head += part
        path = head.split(b" ")[1].decode()
        if path == "/chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            for _ in range(30):
                conn.sendall(b"%x\r\n" % 10000 + b"c" * 10000 + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
        elif path == "/short":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + b"s" * 500)
        elif path == "/stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"t" * 100)
            time.sleep(120)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
