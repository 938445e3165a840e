#!/usr/bin/env bash
# The main job: runs the newest end-to-end path of the system that does real work. Today that
# is the communication layer bringing its server link up against the operator emulator, then
# two clients opening a peer tunnel through it and trading frames over the tunnel, then the
# reader's core library logging in and listing the demo papers, a part list and its downloads.
#   scripts/run.sh [build folder]
#   scripts/run.sh accelerator [build folder]   the download engine fetching a torrent from a
#                                               local libtorrent seed found through opentracker,
#                                               then a second engine fetching it from the first;
#                                               then Kindler with its tray: a forwarded link and a
#                                               download through its save and progress dialogs
#   scripts/run.sh reader [build folder]        the reader program on Xvfb: login, the papers,
#                                               every page of the first downloaded, one shown
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = accelerator ]; then
  "$top/testing/accelerator/run_accelerator_demo.sh" "${2:-$top/build}"
  exec "$top/testing/accelerator/run_tray_demo.sh" "${2:-$top/build}"
fi
if [ "${1:-}" = reader ]; then
  exec "$top/testing/reader_demo/run_reader_demo.sh" "${2:-$top/build}"
fi
"$top/testing/operator_emulator/run_link_demo.sh" "${1:-$top/build}"
"$top/testing/operator_emulator/run_tunnel_demo.sh" "${1:-$top/build}"
exec "$top/testing/operator_emulator/run_papers_demo.sh" "${1:-$top/build}"
