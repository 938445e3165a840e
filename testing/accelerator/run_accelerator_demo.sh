#!/usr/bin/env bash
# The download engine end to end: opentracker and a libtorrent seed on loopback addresses, then
# the engine loaded by a small host through its exports, downloading the seed's multi-file
# torrent and printing the task's progress until it is finished. The finished download, of another
# tracker, leaves the task list and its files are shared anew. Then a second engine, told of the
# first by a connect order from the emulated rendezvous server, fetches one of those files by its
# share's info-hash alone from the first engine.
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
. "$top/testing/accelerator/stop_quietly.sh"
# shellcheck disable=SC2086 # one word a process
trap 'stop_quietly $pids; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/bin2" "$work/content/films" "$work/tracker" "$work/got" "$work/got2"
# Each engine keeps its folders and settings beside the library: a program folder of its own.
cp "$build/bin/libHawser.so" "$work/bin/"
cp "$build/bin/libHawser.so" "$work/bin2/"
/usr/bin/python3 - "$work/content" <<'PY'
import random, sys
r = random.Random(7)
for name, size in (("films/one.avi", 4 << 20), ("films/two.avi", 1_000_001), ("readme.txt", 300)):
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
# The rendezvous server, emulated: both engines log in there, and it sends the connect order.
rdv=127.0.0.40
control=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.40", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$top/testing/rendezvous_emulator/rendezvous_emulator.py" --bind $rdv --port 8080 --control "$control" \
  >"$work/rendezvous.log" 2>&1 &
pids="$pids $!"
ask() { /usr/bin/python3 -c 'import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall((sys.argv[3] + "\n").encode())
print(s.makefile().readline().strip())' $rdv "$control" "$1"; }
for _ in $(seq 100); do ask engines >/dev/null 2>&1 && break; sleep 0.1; done
# Each engine's progress goes to its log, shown here as it grows.
follow() {
  tail -n +1 -f "$1" &
  tailpid=$!
  pids="$pids $tailpid"
}
# The first engine serves at the pacing's full rate (one 16 KiB block per 100 ms) once finished.
MORVEX_PROGRAM_DIR="$work/bin" "$program" --rendezvous $rdv --serve --upload-limit 1000000 "$work/demo.torrent" \
  "$work/got/" >"$work/first.log" 2>&1 &
pids="$pids $!"
follow "$work/first.log"
for _ in $(seq 6000); do grep -q '^finished' "$work/first.log" && break; sleep 0.1; done
grep -q '^finished' "$work/first.log" || { echo "the first engine did not finish" >&2; exit 1; }
for _ in $(seq 100); do
  [ -z "$(find "$work/got" -name '*.rivlo')" ] && break
  sleep 0.1
done
diff -r "$work/content" "$work/got" || { echo "the first engine's files differ from the seed's" >&2; exit 1; }
echo "every file matches the seed's"

# The first engine prints each share once: "sharing <hash> <path>".
for _ in $(seq 600); do grep -q '^sharing .*/one\.avi$' "$work/first.log" && break; sleep 0.1; done
hash=$(grep -m1 '^sharing .*/one\.avi$' "$work/first.log" | cut -d' ' -f2) ||
  { echo "the first engine does not share one.avi" >&2; exit 1; }
echo "a second engine fetches one.avi as $hash from the first"
kill "$tailpid" 2>/dev/null || true
MORVEX_PROGRAM_DIR="$work/bin2" "$program" --rendezvous $rdv --hash "$hash" "$work/got2/one.avi" >"$work/second.log" 2>&1 &
pids="$pids $!"
follow "$work/second.log"
for _ in $(seq 300); do
  engines=$(ask engines)
  [ "$(echo "$engines" | wc -w)" = 2 ] && grep -q ': downloading' "$work/second.log" && break
  sleep 0.1
done
first=${engines%% *}
second=${engines##* }
port=${first##*:}
# Engine one listens for peers on the port number its channel uses.
echo "connect order: ${second#*@} to dial ${first%@*} at 127.0.0.1:$port ($(ask "order $hash ${first%@*} 0 127.0.0.1 $port $port ${second#*@}"))"
for _ in $(seq 6000); do grep -q 'finished' "$work/second.log" && break; sleep 0.1; done
kill "$tailpid" 2>/dev/null || true
for _ in $(seq 100); do
  [ -z "$(find "$work/got2" -name '*.rivlo')" ] && break
  sleep 0.1
done
cmp "$work/content/films/one.avi" "$work/got2/one.avi" || { echo "the second engine's one.avi differs" >&2; exit 1; }
echo "the second engine's one.avi matches too"
