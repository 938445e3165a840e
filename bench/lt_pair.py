#!/usr/bin/python3
"""Two libtorrent sessions on loopback, one transport only: the engine benchmarks' peer.

  lt_pair.py <file> <work folder> <seed address> <leech address> [upload limit B/s [utp|tcp]]

Makes a torrent of the file (64 KiB pieces), seeds it from one session and fetches it into the
work folder with the other over uTP alone (the default) or TCP alone (DHT, LSD, UPnP, NAT-PMP and
encryption off), and prints "seconds <s>" from the connect to the last piece; exits 1 when
nothing arrives for 60 s. An upload limit holds on loopback too.
"""
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hawser", "tests"))
import lt_seed  # noqa: E402  the shared session settings


def one_transport_settings(address, limit, transport):
    s = lt_seed.session_settings(address)
    utp = transport == "utp"
    s.update({"enable_outgoing_utp": utp, "enable_incoming_utp": utp,
              "enable_outgoing_tcp": not utp, "enable_incoming_tcp": not utp})
    if limit:
        s["upload_rate_limit"] = limit
        s["ignore_limits_on_local_network"] = False
    return s


def main(path, work, seed_address, leech_address, limit="0", transport="utp"):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, 65536, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(path)))
    info = lt.torrent_info(lt.bencode(t.generate()))
    seed = lt.session(one_transport_settings(seed_address, int(limit), transport))
    sh = seed.add_torrent({"ti": info, "save_path": os.path.dirname(os.path.abspath(path))})
    while not sh.status().is_seeding:
        time.sleep(0.01)
    leech = lt.session(one_transport_settings(leech_address, 0, transport))
    lh = leech.add_torrent({"ti": info, "save_path": work})
    start = time.monotonic()
    lh.connect_peer((seed_address, seed.listen_port()))
    if not lt_seed.wait_for_download(lh):
        return 1
    print("seconds %.6f" % (time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
