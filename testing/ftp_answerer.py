#!/usr/bin/env python3
"""A scripted FTP source (passive mode only) for the replies vsftpd will not give.

  ftp_answerer.py --address A --port P --file F --log L

The user name picks the course of a session; the password must be "pw" (else 530):
  alice      a normal session, with a multi-line 230 reply and replies split over several sends
  busy       421 instead of the greeting on the first session; later sessions go as alice
  refused    530 to PASS
  missing    550 to CWD
  pasv5      a 227 reply with five numbers
  pasv256    a 227 reply with a number above 255
  elsewhere  a 227 reply naming another host (the data port is still ours)
  huge       a SIZE of 4 GiB
Every command goes to the log as "user: COMMAND args", one a line, and every data connection
accepted as "user: data". A line "ready" on standard output says the port is open.
"""
import argparse
import socket
import threading
import time

LOCK = threading.Lock()
LOG_LOCK = threading.Lock()
SESSIONS = {}  # user -> sessions begun


def log(path, line):
    with LOG_LOCK, open(path, "a") as f:
        f.write(line + "\n")


def split_send(conn, data):
    """Sends a reply in small parts, so that lines arrive cut."""
    for at in range(0, len(data), 5):
        conn.sendall(data[at:at + 5])
        time.sleep(0.002)


def serve(conn, address, body, path):
    user = "?"
    reply = conn.sendall
    data_sock = None
    offset = 0
    try:
        reply(b"220 scripted\r\n")
        f = conn.makefile("rb")
        for raw in f:
            line = raw.decode("latin-1").rstrip("\r\n")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            log(path, "%s: %s" % (user, line))
            if cmd == "USER":
                user = arg
                with LOCK:
                    SESSIONS[user] = SESSIONS.get(user, 0) + 1
                    busy = user == "busy" and SESSIONS[user] == 1
                if busy:
                    reply(b"421 Too many users, try later\r\n")
                    return
                if user == "alice":
                    reply = lambda d: split_send(conn, d)
                reply(b"331 password please\r\n")
            elif cmd == "PASS":
                if arg != "pw" or user == "refused":
                    reply(b"530 Login incorrect\r\n")
                    continue
                reply(b"230-Welcome\r\n230-to the scripted source\r\n230 Logged in\r\n")
            elif cmd == "PWD":
                reply(b'257 "/"\r\n')
            elif cmd == "CWD":
                reply(b"550 No such folder\r\n" if user == "missing" else b"250 ok\r\n")
            elif cmd == "SIZE":
                reply(b"213 4294967296\r\n" if user == "huge" else b"213 %d\r\n" % len(body))
            elif cmd == "TYPE":
                reply(b"200 binary\r\n")
            elif cmd == "PASV":
                data_sock = socket.socket()
                data_sock.bind((address, 0))
                data_sock.listen(1)
                port = data_sock.getsockname()[1]
                host = address.replace(".", ",")
                if user == "pasv5":
                    text = "%s,%d" % (host, port >> 8)
                elif user == "pasv256":
                    text = "%s,%d,%d" % (host, 256 + (port >> 8), port & 255)
                elif user == "elsewhere":
                    text = "203,0,113,9,%d,%d" % (port >> 8, port & 255)
                else:
                    text = "%s,%d,%d" % (host, port >> 8, port & 255)
                reply(b"227 Entering Passive Mode (%s).\r\n" % text.encode())
                threading.Thread(target=accept_data, args=(data_sock, user, path), daemon=True).start()
            elif cmd == "REST":
                offset = int(arg)
                reply(b"350 restarting\r\n")
            elif cmd == "RETR":
                reply(b"150 here it comes\r\n")
                data = None
                for _ in range(200):  # the data connection may still wait in the backlog
                    with LOCK:
                        data = DATA.pop(user, None)
                    if data is not None:
                        break
                    time.sleep(0.01)
                if data is None:
                    reply(b"425 no data connection\r\n")
                    continue
                try:
                    data.sendall(body[offset:])
                except OSError:
                    pass
                data.close()
                reply(b"226 done\r\n")
            elif cmd == "QUIT":
                reply(b"221 bye\r\n")
                return
            else:
                reply(b"502 not here\r\n")
    except OSError:
        pass
    finally:
        conn.close()


DATA = {}  # user -> accepted data connection


def accept_data(sock, user, path):
    sock.settimeout(30)
    try:
        data, _ = sock.accept()
    except OSError:
        return
    finally:
        sock.close()
    log(path, "%s: data" % user)
    with LOCK:
        DATA[user] = data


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
        threading.Thread(target=serve, args=(conn, a.address, body, a.log), daemon=True).start()


if __name__ == "__main__":
    main()
