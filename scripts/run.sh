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
#                                               local libtorrent seed that dials it once the
#                                               tracker names it, then a second engine fetching
#                                               one of its files from the first by its share
#                                               hash; then Kindler with its tray: a forwarded link
#                                               and a download through its save and progress
#                                               dialogs. As root in a network namespace of its own.
#   scripts/run.sh demos [build folder]         the communication layer bringing its server link
#                                               up against the operator emulator, two clients
#                                               trading frames through a peer tunnel, and the
#                                               reader's core library logging in and listing the
#                                               demo papers, a part list and its downloads
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  accelerator)
    build=$(cd "${2:-$top/build}" 2>/dev/null && pwd) || build=${2:-$top/build}
    # An engine that runs as root and finds no NAT takes port 80 for its peers: as root the demo
    # runs in a network namespace of its own, with only loopback. A display reached over the
    # network (DISPLAY=host:n) is not seen from there.
    if [ "$(id -u)" = 0 ] && [ -z "${MORVEX_DEMO_INSIDE:-}" ]; then
      case "${DISPLAY:-}" in
        "" | :* | unix:*) MORVEX_DEMO_INSIDE=1 exec "$top/testing/netns-run" "$0" accelerator "$build" ;;
        *) echo "DISPLAY=$DISPLAY is reached over the network: the demo runs in the machine's network" >&2 ;;
      esac
    fi
    "$top/testing/accelerator/run_accelerator_demo.sh" "$build"
    exec "$top/testing/accelerator/run_tray_demo.sh" "$build"
    ;;
  demos)
    "$top/testing/operator_emulator/run_link_demo.sh" "${2:-$top/build}"
    "$top/testing/operator_emulator/run_tunnel_demo.sh" "${2:-$top/build}"
    exec "$top/testing/operator_emulator/run_papers_demo.sh" "${2:-$top/build}"
    ;;
  reader) exec "$top/testing/reader_demo/run_reader_demo.sh" "${2:-$top/build}" ;;
  *) exec "$top/testing/reader_demo/run_reader_demo.sh" "${1:-$top/build}" ;;
esac
