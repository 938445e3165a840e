#!/usr/bin/python3
"""A proxy that answers the way a test tells it to, for answers the real proxies never give.

Usage: scripted_proxy.py PORT MODE RECORD_FILE

Listens on 127.0.0.1:PORT and serves connections one after another. What the client sent during
the negotiation is appended to RECORD_FILE as one hex line per connection. After a successful
negotiation the connection echoes what it receives, standing in for the target.

Modes:
  socks4a-ok          SOCKS4/4A request read to its end, reply 90
  socks5-none-v4      method 0, connect reply with an IPv4 bound address
  socks5-name-split   method 0, reply with a 10-character bound name, sent in three pieces
  socks5-ipv6         method 0, reply with an IPv6 bound address (22 bytes)
  socks5-badtype      method 0, reply with address type 9
  socks5-refuse       method 0, reply code 5 (connection refused)
  socks5-auth-ok      method 2, credentials accepted
  socks5-auth-wrong   method 2, credentials refused
  socks5-gssapi       selects method 1
  socks5-eof          closes after one byte of the method answer
  http-ok-extra       200 answer with bytes of the tunnel right behind the header
  http-407            407 answer
  http-endless        200 status line followed by header lines without end
  http-eof            closes after the status line
  not-http            answers with something that is not HTTP
"""
import socket
import sys
import time


def recv_exact(conn, n, log):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    log.append(data)
    return data


def recv_until(conn, marker, log, limit=65536):
    data = b""
    while not data.endswith(marker):
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
        if len(data) > limit:
            raise EOFError
    log.append(data)
    return data


def socks5_greeting(conn, log):
    head = recv_exact(conn, 2, log)
    recv_exact(conn, head[1], log)


def socks5_auth_block(conn, log):
    ver_ulen = recv_exact(conn, 2, log)
    recv_exact(conn, ver_ulen[1], log)
    plen = recv_exact(conn, 1, log)
    recv_exact(conn, plen[0], log)


def socks5_request(conn, log):
    head = recv_exact(conn, 4, log)
    atyp = head[3]
    if atyp == 1:
        recv_exact(conn, 4, log)
    elif atyp == 3:
        n = recv_exact(conn, 1, log)[0]
        recv_exact(conn, n, log)
    elif atyp == 4:
        recv_exact(conn, 16, log)
    recv_exact(conn, 2, log)


def echo(conn, flush):
    flush()
    while True:
        data = conn.recv(4096)
        if not data:
            return
        conn.sendall(data)


def serve(conn, mode, log, flush):
    if mode == "socks4a-ok":
        head = recv_exact(conn, 8, log)
        recv_until(conn, b"\0", log)  # user id
        if head[4:7] == b"\0\0\0" and head[7] != 0:
            recv_until(conn, b"\0", log)  # host name of the 4A form
        conn.sendall(bytes([0, 90, 0, 0, 0, 0, 0, 0]))
        echo(conn, flush)
        return
    if mode.startswith("socks5"):
        socks5_greeting(conn, log)
        if mode == "socks5-eof":
            conn.sendall(b"\x05")
            return
        if mode == "socks5-gssapi":
            conn.sendall(b"\x05\x01")
            return
        if mode.startswith("socks5-auth"):
            conn.sendall(b"\x05\x02")
            socks5_auth_block(conn, log)
            if mode == "socks5-auth-wrong":
                conn.sendall(b"\x01\x01")
                return
            conn.sendall(b"\x01\x00")
        else:
            conn.sendall(b"\x05\x00")
        socks5_request(conn, log)
        if mode == "socks5-name-split":
            reply = b"\x05\x00\x00\x03\x0a" + b"bound.name" + b"\x1f\x90"
            for piece in (reply[:3], reply[3:9], reply[9:]):
                conn.sendall(piece)
                time.sleep(0.05)
        elif mode == "socks5-ipv6":
            conn.sendall(b"\x05\x00\x00\x04" + bytes(range(1, 17)) + b"\x1f\x90")
        elif mode == "socks5-badtype":
            conn.sendall(b"\x05\x00\x00\x09\x00\x00\x00\x00\x00\x00")
            return
        elif mode == "socks5-refuse":
            conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        else:
            conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90")
        echo(conn, flush)
        return
    if mode.startswith("http") or mode == "not-http":
        recv_until(conn, b"\r\n\r\n", log)
        if mode == "http-ok-extra":
            conn.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-agent: scripted\r\n\r\nEXTRA")
            echo(conn, flush)
        elif mode == "http-407":
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")
            time.sleep(0.5)
        elif mode == "http-endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            try:
                while True:
                    conn.sendall(b"X-Padding: " + b"a" * 100 + b"\r\n")
            except OSError:
                pass
        elif mode == "http-eof":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
        else:
            conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
            time.sleep(0.5)
        return
    raise SystemExit("unknown mode " + mode)


def main():
    port, mode, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        log = []
        written = [False]

        def flush():
            # What the client sent, on record before the tunnel phase begins.
            if not written[0]:
                written[0] = True
                with open(record, "a") as f:
                    f.write(b"".join(log).hex() + "\n")

        try:
            serve(conn, mode, log, flush)
        except (EOFError, OSError):
            pass
        finally:
            flush()
            try:
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
