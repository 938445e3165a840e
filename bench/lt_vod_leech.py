#!/usr/bin/python3
"""A libtorrent leecher that wants some pieces first, the play-start benchmark's peer.

  lt_vod_leech.py <torrent> <save-folder> <address> <seed-address:port> <piece,piece,...>

Sets a deadline on each listed piece (in the order given) and leaves the others out, connects
to the seed only and prints "seconds <s>" from its connection until it has every listed piece;
exits 1 when nothing arrives for 60 seconds.
"""
import os
import sys

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hawser", "tests"))
import lt_leech  # noqa: E402  the wait for the pieces
import lt_seed  # noqa: E402  the seeds' session settings


def main(torrent, save, address, seed, pieces):
    wanted = [int(p) for p in pieces.split(",")]
    ses = lt.session(lt_seed.session_settings(address))
    ti = lt.torrent_info(torrent)
    h = ses.add_torrent({"ti": ti, "save_path": save})
    h.prioritize_pieces([0] * ti.num_pieces())
    for rank, piece in enumerate(wanted):
        h.piece_priority(piece, 7)
        h.set_piece_deadline(piece, 100 * rank)
    return lt_leech.follow(h, [seed], lambda: all(h.have_piece(p) for p in wanted))


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
