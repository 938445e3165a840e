#!/usr/bin/python3
"""Two libtorrent sessions on loopback, uTP only: the reliable-UDP benchmark's peer.

  lt_utp_pair.py <file> <work folder> <seed address> <leech address> [upload limit B/s]

Makes a torrent of the file (64 KiB pieces), seeds it from one session and fetches it into the
work folder with the other over uTP alone (TCP, DHT, LSD, UPnP, NAT-PMP and encryption off), and
prints "seconds <s>" from the connect to the last piece; exits 1 when nothing arrives for 60 s.
"""
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hawser", "tests"))
import lt_seed  # noqa: E402  the shared session settings


def utp_settings(address, limit):
    s = lt_seed.session_settings(address)
    s.update({"enable_outgoing_utp": True, "enable_incoming_utp": True,
              "enable_outgoing_tcp": False, "enable_incoming_tcp": False})
    if limit:
        s["upload_rate_limit"] = limit
    return s


def main(path, work, seed_address, leech_address, limit="0"):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, 65536, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(path)))
    info = lt.torrent_info(lt.bencode(t.generate()))
    seed = lt.session(utp_settings(seed_address, int(limit)))
    sh = seed.add_torrent({"ti": info, "save_path": os.path.dirname(os.path.abspath(path))})
    while not sh.status().is_seeding:
        time.sleep(0.01)
    leech = lt.session(utp_settings(leech_address, 0))
    lh = leech.add_torrent({"ti": info, "save_path": work})
    start = time.monotonic()
    lh.connect_peer((seed_address, seed.listen_port()))
    if not lt_seed.wait_for_download(lh):
        return 1
    print("seconds %.6f" % (time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
