#!/usr/bin/env bash
# The main job: the reader end to end. The operator emulator with the demo papers and nginx
# serving their pages start on a loopback address of their own, then the program Nuvel logs in
# with its saved credentials and shows the first paper's first page: on your display when
# DISPLAY names one (until you close the window; the servers stop with it), else on Xvfb, where
# a screenshot is compared with pdftoppm's picture of the page and kept in
# <build folder>/reader-demo/nuvel_reader_screen.png with the logs. Needs no root.
#   scripts/run.sh [build folder]
#   scripts/run.sh reader [build folder]        the same
#   scripts/run.sh accelerator [build folder]   the download engine fetching a torrent from a
#                                               local libtorrent seed found through opentracker,
#                                               then a second engine fetching it from the first;
#                                               then Kindler with its tray: a forwarded link and a
#                                               download through its save and progress dialogs
#   scripts/run.sh demos [build folder]         the communication layer bringing its server link
#                                               up against the operator emulator, two clients
#                                               trading frames through a peer tunnel, and the
#                                               reader's core library logging in and listing the
#                                               demo papers, a part list and its downloads
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  accelerator)
    "$top/testing/accelerator/run_accelerator_demo.sh" "${2:-$top/build}"
    exec "$top/testing/accelerator/run_tray_demo.sh" "${2:-$top/build}"
    ;;
  demos)
    "$top/testing/operator_emulator/run_link_demo.sh" "${2:-$top/build}"
    "$top/testing/operator_emulator/run_tunnel_demo.sh" "${2:-$top/build}"
    exec "$top/testing/operator_emulator/run_papers_demo.sh" "${2:-$top/build}"
    ;;
  reader) exec "$top/testing/reader_demo/run_reader_demo.sh" "${2:-$top/build}" ;;
  *) exec "$top/testing/reader_demo/run_reader_demo.sh" "${1:-$top/build}" ;;
esac
