#!/usr/bin/env bash
# The reader end to end, in a network namespace of its own: the operator emulator with the demo
# papers on port 16000, nginx serving their reportlab pages on port 80, and the program Nuvel
# with the core library on an X display of its own (Xvfb). It logs in with the credentials its
# settings keep, lists the papers, opens the first one, downloads its pages (in the background,
# and the page asked for at once), and shows it; a screenshot of the display is compared with
# pdftoppm's picture of that page and kept.
#   testing/reader_demo/run_reader_demo.sh [build folder]
# Needs root (the namespace); the screenshot goes to $NUVEL_SCREENSHOT or ./nuvel_reader_screen.png.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build}
program="$build/bin/nuvel_program_e2e_tests"
for need in "$program" "$build/bin/Nuvel" "$build/bin/libKeelson.so" "$build/bin/libdecoder.so"; do
  if [ ! -e "$need" ]; then
    echo "no $need: build the project first" >&2
    exit 1
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "the reader demo needs root for its network namespace (ports 16000 and 80)" >&2
  exit 1
fi
export NUVEL_SCREENSHOT=${NUVEL_SCREENSHOT:-$PWD/nuvel_reader_screen.png}
exec "$program" --gtest_filter=NuvelProgramE2E.ReadsTheFirstPaperFromTheServersOnTheScreen
