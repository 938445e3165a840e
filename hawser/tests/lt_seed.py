#!/usr/bin/python3
"""A libtorrent seed on one loopback address, for the engine's peer-wire tests.

  lt_seed.py <file> <out.torrent> <address> <piece-size>

Makes a v1 torrent of the file, seeds it on <address> (DHT, LSD, UPnP, NAT-PMP, uTP and
encryption off) and prints "port <n>" and "hash <hex>"; runs until it is terminated.
"""
import os
import sys
import time

import libtorrent as lt


def main(path, out, address, piece_size):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, int(piece_size), flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(path)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    ses = lt.session({
        "listen_interfaces": address + ":0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "in_enc_policy": int(lt.enc_policy.disabled),
        "out_enc_policy": int(lt.enc_policy.disabled),
        "allow_multiple_connections_per_ip": True,
        "enable_ip_notifier": False,
    })
    ti = lt.torrent_info(out)
    h = ses.add_torrent({"ti": ti, "save_path": os.path.dirname(os.path.abspath(path)),
                         "flags": lt.torrent_flags.seed_mode})
    deadline = time.time() + 30
    while (ses.listen_port() == 0 or not h.status().is_seeding) and time.time() < deadline:
        time.sleep(0.05)
    print("port", ses.listen_port())
    print("hash", str(ti.info_hashes().v1))
    sys.stdout.flush()
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main(*sys.argv[1:5])
