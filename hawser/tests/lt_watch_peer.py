#!/usr/bin/python3
"""A libtorrent client that dials one peer and watches what it is given.

  lt_watch_peer.py <torrent> <save-folder> <address> <peer-address:port> <seconds>

Adds the torrent with nothing of it on disk and without its trackers (DHT, LSD, UPnP, NAT-PMP,
uTP and encryption off), dials the peer from <address>, and notes whether the connection came up, whether the peer has
pieces we want, whether it ever unchoked us and how many payload bytes it sent: for <seconds>
from the moment we want its pieces (the peer has had all that time to serve us), at most 60
seconds in all. Prints one line, "connected C interested I unchoked U payload N", and on
standard error what libtorrent knows of its peers.
"""
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lt_seed  # noqa: E402  the seeds' session settings


def main(torrent, save, address, peer, seconds):
    ses = lt.session(lt_seed.session_settings(address))
    # Paused until its trackers are gone: the peer under watch is the only one it may meet.
    h = ses.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save,
                         "flags": lt.torrent_flags.paused})
    h.replace_trackers([])
    h.resume()
    host, port = peer.rsplit(":", 1)
    connected = interested = unchoked = False
    payload = 0
    give_up = time.monotonic() + 60
    end = give_up
    last_dial = 0.0
    while time.monotonic() < end:
        peers = [p for p in h.get_peer_info() if p.ip == (host, int(port))]
        if not peers and time.monotonic() - last_dial > 2:
            h.connect_peer((host, int(port)))
            last_dial = time.monotonic()
        for p in peers:
            if p.flags & lt.peer_info.connecting or p.flags & lt.peer_info.handshake:
                continue
            connected = True
            if not interested and p.flags & lt.peer_info.interesting:
                interested = True
                end = min(give_up, time.monotonic() + float(seconds))
            unchoked = unchoked or not p.flags & lt.peer_info.remote_choked
            payload = max(payload, p.total_download)
        time.sleep(0.05)
    for p in h.get_peer_info():
        print("peer", p.ip, "flags", p.flags, file=sys.stderr)
    for a in ses.pop_alerts():
        print("alert", a.message(), file=sys.stderr)
    print("connected %d interested %d unchoked %d payload %d" % (connected, interested, unchoked, payload))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
