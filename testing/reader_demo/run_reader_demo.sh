#!/usr/bin/env bash
# The reader end to end (the main job): the operator emulator with the demo papers and nginx
# serving their pages on a loopback address of their own, and the program Nuvel logged in with
# the credentials its settings keep, showing the first paper's head page. On the display DISPLAY
# names until its window is closed (the servers stop with it); without DISPLAY on an Xvfb of its
# own, where a screenshot is compared with pdftoppm's picture of the page and kept.
#   testing/reader_demo/run_reader_demo.sh [build folder]
# Needs no root. The screenshot, the logs and the program's folder go to <build folder>/reader-demo.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$top/build}" 2>/dev/null && pwd) || build=${1:-$top/build}
for need in "$build/bin/nuvel_reader_demo" "$build/bin/Nuvel" "$build/bin/libKeelson.so" \
  "$build/bin/libHandbill.so" "$build/bin/libdecoder.so" "$build/bin/nuvel_register_flash"; do
  if [ ! -e "$need" ]; then
    echo "no $need: build the project first (scripts/build.sh)" >&2
    exit 1
  fi
done
exec "$build/bin/nuvel_reader_demo" "$build/reader-demo"
