#!/usr/bin/env bash
# The download engine end to end: opentracker and a libtorrent seed on loopback addresses, then
# the engine loaded by a small host through its exports, downloading the seed's multi-file
# torrent and printing the task's progress until it is finished.
#   testing/accelerator/run_accelerator_demo.sh [build folder]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build}
program="$build/bin/accelerator_demo"
if [ ! -x "$program" ] || [ ! -f "$build/bin/libHawser.so" ]; then
  echo "no $program or libHawser.so: build the project first" >&2
  exit 1
fi
work=$(mktemp -d)
pids=
trap 'kill $pids 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/content/films" "$work/tracker" "$work/got"
# The engine keeps its folders and settings beside the library: a program folder of its own.
cp "$build/bin/libHawser.so" "$work/bin/"
/usr/bin/python3 - "$work/content" <<'PY'
import random, sys
r = random.Random(7)
for name, size in (("films/one.avi", 24 << 20), ("films/two.avi", 7_000_001), ("readme.txt", 300)):
    with open(sys.argv[1] + "/" + name, "wb") as f:
        f.write(r.randbytes(size))
PY
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.30", 0)); print(s.getsockname()[1])')
url="http://127.0.0.30:$port/announce"
# The seed announces every second, so it is heard once the tracker is up and learns of the
# engine from it; the engine never dials peers a standard tracker names, the seed dials in.
/usr/bin/python3 "$top/hawser/tests/lt_seed.py" "$work/content" "$work/demo.torrent" 127.0.0.31 262144 "$url" \
  >"$work/seed.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 600); do grep -q '^hash ' "$work/seed.log" 2>/dev/null && break; sleep 0.1; done
hash=$(sed -n 's/^hash //p' "$work/seed.log")
if [ -z "$hash" ]; then
  echo "the libtorrent seed did not come up:" >&2
  cat "$work/seed.log" >&2
  exit 1
fi
echo "seeding $hash on 127.0.0.31"
# Debian's opentracker serves listed torrents only and reads the list after dropping privileges.
echo "$hash" >"$work/tracker/whitelist"
chmod o+rx "$work/tracker"
chmod o+r "$work/tracker/whitelist"
/usr/bin/opentracker -i 127.0.0.30 -p "$port" -P "$port" -d "$work/tracker" -w /whitelist >"$work/tracker.log" 2>&1 &
pids="$pids $!"
echo "tracker at $url"
MORVEX_PROGRAM_DIR="$work/bin" "$program" "$work/demo.torrent" "$work/got/"
for _ in $(seq 100); do
  [ -z "$(find "$work/got" -name '*.rivlo')" ] && break
  sleep 0.1
done
diff -r "$work/content" "$work/got" && echo "every file matches the seed's"
