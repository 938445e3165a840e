#!/usr/bin/python3
"""A libtorrent leecher, the download benchmark's peer.

  lt_leech.py <torrent> <save-folder> <address> <seed-address:port>...

Downloads the torrent from the given seeds only (DHT, LSD, UPnP, NAT-PMP, uTP and encryption
off, as the seeds have them) and prints "seconds <s>" from its first connection to its last
piece; exits 1 when nothing arrives for 60 seconds.
"""
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hawser", "tests"))
import lt_seed  # noqa: E402  the seeds' session settings


def follow(h, seeds, finished):
    """Connects to the seeds and waits for finished(); prints "seconds <s>" and returns 0, or
    1 when nothing arrived for 60 seconds."""
    start = time.monotonic()
    for seed in seeds:
        host, port = seed.rsplit(":", 1)
        h.connect_peer((host, int(port)))
    if not lt_seed.wait_for_download(h, finished=finished):
        return 1
    print("seconds %.6f" % (time.monotonic() - start))
    return 0


def main(torrent, save, address, *seeds):
    ses = lt.session(lt_seed.session_settings(address))
    h = ses.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save})
    return follow(h, seeds, lambda: h.status().is_seeding)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
