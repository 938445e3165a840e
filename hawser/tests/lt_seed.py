#!/usr/bin/python3
"""A libtorrent seed on one loopback address, for the engine's peer-wire tests.

  lt_seed.py <file-or-folder> <out.torrent> <address> <piece-size> [<announce-url>]

Makes a v1 torrent of the file (a folder gives a multi-file torrent), seeds it on <address>
(DHT, LSD, UPnP, NAT-PMP, uTP and encryption off) and prints "port <n>" and "hash <hex>"; runs
until it is terminated. With an announce URL the torrent names that tracker and the seed
announces to it again every second, so that it learns of peers that came after it. With
LT_SEED_UPLOAD_LIMIT set (bytes per second) the seed uploads no faster, also on loopback.
"""
import os
import sys
import time

import libtorrent as lt


def session_settings(address):
    """A session on one address with DHT, LSD, UPnP, NAT-PMP, uTP and encryption off."""
    settings = {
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
    }
    limit = int(os.environ.get("LT_SEED_UPLOAD_LIMIT", "0"))
    if limit:
        settings["upload_rate_limit"] = limit
        settings["ignore_limits_on_local_network"] = False
    return settings


def wait_for_download(handle, stall=60, finished=None):
    """Waits until the torrent of `handle` is complete (or `finished`() is true); False when
    nothing arrives for `stall` s."""
    finished = finished or (lambda: handle.status().is_seeding)
    last, progress = time.monotonic(), -1
    while not finished():
        time.sleep(0.005)
        done = handle.status().total_wanted_done
        if done != progress:
            last, progress = time.monotonic(), done
        elif time.monotonic() - last > stall:
            print("stalled at", done)
            return False
    return True


def main(path, out, address, piece_size, announce=None):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, int(piece_size), flags=lt.create_torrent.v1_only)
    if announce:
        t.add_tracker(announce)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(path)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    settings = session_settings(address)
    settings["alert_mask"] = int(lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification
                                 | lt.alert.category_t.tracker_notification
                                 | lt.alert.category_t.connect_notification)
    ses = lt.session(settings)
    ti = lt.torrent_info(out)
    h = ses.add_torrent({"ti": ti, "save_path": os.path.dirname(os.path.abspath(path)),
                         "flags": lt.torrent_flags.seed_mode})
    deadline = time.time() + 30
    # Until the torrent itself is in the seeding state, libtorrent turns incoming peers away.
    while (ses.listen_port() == 0 or h.status().state != lt.torrent_status.seeding) and time.time() < deadline:
        time.sleep(0.05)
    print("port", ses.listen_port())
    print("hash", str(ti.info_hashes().v1))
    sys.stdout.flush()
    while True:
        time.sleep(1)
        # What happened with trackers and peers, for the test's failure report.
        for a in ses.pop_alerts():
            print("alert", a.message())
        sys.stdout.flush()
        if announce:
            h.force_reannounce(0, -1, lt.reannounce_flags_t.ignore_min_interval)


if __name__ == "__main__":
    main(*sys.argv[1:6])
