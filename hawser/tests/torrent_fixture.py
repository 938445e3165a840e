#!/usr/bin/python3
"""Makes and inspects torrents with libtorrent, the reference for the engine's metainfo tests.

  make <file-or-dir> <out.torrent> <piece-size> [v1|hybrid] [tracker]
  info <file.torrent>            -> lines "hash", "pieces", "piece_length", "name", "file <size> <path>"
  infodict <file.torrent>        -> hex of the bencoded info dictionary as libtorrent re-encodes it
  decode <file>                  -> "ok" when lt.bdecode takes it
"""
import os
import sys

import libtorrent as lt


def make(src, out, piece_size, kind="v1", tracker=None):
    fs = lt.file_storage()
    lt.add_files(fs, src)
    flags = lt.create_torrent.v1_only if kind == "v1" else 0
    t = lt.create_torrent(fs, int(piece_size), flags=flags)
    if tracker:
        t.add_tracker(tracker)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(src)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))


def info(path):
    ti = lt.torrent_info(path)
    print("hash", str(ti.info_hashes().v1))
    print("pieces", ti.num_pieces())
    print("piece_length", ti.piece_length())
    print("name", ti.name())
    fs = ti.files()
    for i in range(fs.num_files()):
        if fs.file_flags(i) & lt.file_storage.flag_pad_file:
            continue
        print("file", fs.file_size(i), fs.file_path(i))


def infodict(path):
    with open(path, "rb") as f:
        e = lt.bdecode(f.read())
    sys.stdout.write(lt.bencode(e[b"info"]).hex())


def decode(path):
    with open(path, "rb") as f:
        e = lt.bdecode(f.read())
    print("ok" if e is not None and b"info" in e else "bad")


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"make": make, "info": info, "infodict": infodict, "decode": decode}[cmd](*args)
