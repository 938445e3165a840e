#!/usr/bin/python3
"""A standard peer that seeds one file and misbehaves on cue, for the download task's tests.

  scripted_peer.py <file> <piece-length> <address> <out.torrent> <announce-url> <acts>

Writes a v1 torrent of the file, listens on <address>, prints "port <n>" and "hash <hex>", takes
one connection and seeds to it. Every request it reads is printed as "request <piece> <offset>
<length>", every other message as "message <id>". <acts> is a comma-separated list of:

  unchoke-late   the unchoke comes 0.3 s after the interested; requests before it are
                 dropped (printed "dropped 6"), as standard peers do
  bad-piece      the first piece served goes out with one byte wrong; once its last block is
                 out, the next request is preceded by a have for it, so that it is asked again
  stale          the first request is preceded by a block of another piece
  choke-mid      after the third block: choke (pending requests dropped), then unchoke
  slow           each block goes out 20 ms after its request, as from a paced seed
  hold-third     the third block goes out 1.5 s after its request (printed "held", then
                 "held block sent")
  gated          while the file <out.torrent>.hold exists, the block asked for waits (printed
                 "holding <piece> <offset>"), and no further request is read
  none           behave
"""
import hashlib
import os
import socket
import struct
import sys
import time


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, str):
        return bencode(v.encode())
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(v)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def message(mid, payload=b""):
    return struct.pack(">IB", len(payload) + 1, mid) + payload


def drop_for_a_while(conn):
    """Reads for 0.3 s, answering nothing: what a choking peer does with requests."""
    conn.settimeout(0.3)
    try:
        while True:
            (n,) = struct.unpack(">I", read_exact(conn, 4))
            print("dropped", read_exact(conn, n)[0])
    except socket.timeout:
        pass
    sys.stdout.flush()
    conn.settimeout(None)


def main(path, piece_length, address, out, announce, acts):
    piece_length = int(piece_length)
    acts = set(acts.split(","))
    content = open(path, "rb").read()
    pieces = [content[i:i + piece_length] for i in range(0, len(content), piece_length)]
    info = {"length": len(content), "name": os.path.basename(path), "piece length": piece_length,
            "pieces": b"".join(hashlib.sha1(p).digest() for p in pieces)}
    with open(out, "wb") as f:
        f.write(bencode({"announce": announce, "info": info}))
    info_hash = hashlib.sha1(bencode(info)).digest()

    listener = socket.socket()
    listener.bind((address, 0))
    listener.listen(1)
    print("port", listener.getsockname()[1])
    print("hash", info_hash.hex())
    sys.stdout.flush()
    conn, _ = listener.accept()
    greeting = read_exact(conn, 68)
    if greeting[1:20] != b"BitTorrent protocol" or greeting[28:48] != info_hash:
        print("bad greeting")
        return
    conn.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-SP0001-000000000001")
    bits = bytearray((len(pieces) + 7) // 8)
    for i in range(len(pieces)):
        bits[i // 8] |= 0x80 >> (i % 8)
    conn.sendall(message(5, bytes(bits)))

    choked = True
    blocks_sent = 0
    bad_piece = None
    bad_blocks = set()
    bad_round = True
    have_due = None
    stale_due = "stale" in acts
    while True:
        try:
            head = read_exact(conn, 4)
        except (EOFError, ConnectionError):
            return
        (n,) = struct.unpack(">I", head)
        if n == 0:
            continue
        body = read_exact(conn, n)
        mid = body[0]
        if mid == 2:
            if "unchoke-late" in acts:
                drop_for_a_while(conn)
            choked = False
            conn.sendall(message(1))
        if mid != 6:
            print("message", mid)
            sys.stdout.flush()
            continue
        piece, offset, length = struct.unpack(">III", body[1:13])
        print("request", piece, offset, length)
        sys.stdout.flush()
        if choked:
            print("dropped", mid)
            sys.stdout.flush()
            continue
        if have_due is not None:
            conn.sendall(message(4, struct.pack(">I", have_due)))
            have_due = None
        if stale_due:
            stale_due = False
            other = (piece + 1) % len(pieces)
            conn.sendall(message(7, struct.pack(">II", other, 0) + pieces[other][:16384]))
        block = bytearray(pieces[piece][offset:offset + length])
        if "bad-piece" in acts and bad_round and bad_piece in (None, piece):
            if bad_piece is None:
                bad_piece = piece
                block[0] ^= 0xFF
            bad_blocks.add(offset)
            if len(bad_blocks) * 16384 >= len(pieces[piece]):
                have_due = piece
                bad_round = False
        if "slow" in acts:
            time.sleep(0.02)
        gate = out + ".hold"
        if "gated" in acts and os.path.exists(gate):
            print("holding", piece, offset)
            sys.stdout.flush()
            while os.path.exists(gate):
                time.sleep(0.002)
        held = "hold-third" in acts and blocks_sent == 2
        if held:
            print("held")
            sys.stdout.flush()
            time.sleep(1.5)
        conn.sendall(message(7, struct.pack(">II", piece, offset) + bytes(block)))
        if held:
            print("held block sent")
            sys.stdout.flush()
        blocks_sent += 1
        if "choke-mid" in acts and blocks_sent == 3:
            conn.sendall(message(0))
            drop_for_a_while(conn)
            conn.sendall(message(1))

if __name__ == "__main__":
    main(*sys.argv[1:7])
