#!/usr/bin/env python3
"""A stand-in for the engine's control port as the player control uses it.

Listens on 127.0.0.1 (port 0: any; the port is written to --port-file), answers
media-info (0x5001), progress (0x5002) and seek (0x5003) requests, and logs every
request as "<connection> <code> [<argument>]" to --log. --mode shapes the replies:
  normal    one reply per request
  split     every reply sent a byte at a time
  together  a media-info request gets the media info and a progress reply at once
  badlen    the first reply of the first connection has length 4, then normal
  close     the first connection is closed after its first reply
--pending N answers the first N media-info requests with the pending flag.
--name is the item's name; --playable-file names a file holding the seconds playable, which the
test raises as it writes the play file (otherwise each progress request adds 10 s).
"""
import argparse
import socket
import struct
import threading
import time

HASH = b"0123456789abcdef0123456789abcdef01234567"


def media_info(pending, duration, rate, name):
    body = bytearray(84 + len(name) + 1)
    struct.pack_into(">II", body, 0, len(body), 0x5001)
    struct.pack_into(">IIIIIII", body, 8, 1 if pending else 0, 1, duration, 640, 360, rate, 1234567)
    if not pending:
        body[36:76] = HASH
    struct.pack_into(">I", body, 80, len(name))
    body[84:84 + len(name)] = name
    return bytes(body)


def progress(playable, rate):
    return struct.pack(">IIIII", 20, 0x5002, 0, playable, rate)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--pending", type=int, default=0)
    ap.add_argument("--duration", type=int, default=600)
    ap.add_argument("--rate", type=int, default=50000)
    ap.add_argument("--name", default="电影.wmv")
    ap.add_argument("--playable-file")
    args = ap.parse_args()

    lock = threading.Lock()
    state = {"connections": 0, "media_requests": 0, "playable": 0}
    log = open(args.log, "a", buffering=1)

    def send(conn, data):
        if args.mode == "split":
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(0.001)
        else:
            conn.sendall(data)

    def serve(conn, number):
        replies = 0
        buf = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(1024)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 8:
                    length, code = struct.unpack(">II", buf[:8])
                    if length < 8 or length > 64:
                        return
                    if len(buf) < length:
                        break
                    msg, buf = buf[:length], buf[length:]
                    arg = struct.unpack(">I", msg[8:12])[0] if length >= 12 else None
                    log.write("%d %x%s\n" % (number, code, "" if arg is None else " %d" % arg))
                    with lock:
                        if code == 0x5001:
                            state["media_requests"] += 1
                            pending = state["media_requests"] <= args.pending
                            out = media_info(pending, args.duration, args.rate, args.name.encode("gbk"))
                            if args.mode == "together":
                                out += progress(state["playable"], args.rate)
                        elif code == 0x5002:
                            if args.playable_file:
                                try:
                                    with open(args.playable_file) as f:
                                        state["playable"] = int(f.read().strip() or 0)
                                except (OSError, ValueError):
                                    pass
                            else:
                                state["playable"] = min(args.duration, state["playable"] + 10)
                            out = progress(state["playable"], args.rate)
                        else:
                            out = struct.pack(">IIII", 16, 0x5003, 0, arg or 0)
                    if args.mode == "badlen" and number == 1 and replies == 0:
                        out = struct.pack(">II", 4, 0x5002)
                    send(conn, out)
                    replies += 1
                    if args.mode == "close" and number == 1:
                        return

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = srv.accept()
        with lock:
            state["connections"] += 1
            number = state["connections"]
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


if __name__ == "__main__":
    main()
