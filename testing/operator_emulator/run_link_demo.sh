#!/usr/bin/env bash
# Starts the operator emulator and the server link demo against it: the link comes up over TCP
# with the HTTP head, the server list is learned, and a compressed push arrives.
#   testing/operator_emulator/run_link_demo.sh [build folder]
# As root it runs in a fresh network namespace on the real port 16000; otherwise on a free port.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
demo="$build/bin/link_demo"
if [ ! -x "$demo" ]; then
  echo "no $demo: build the project first" >&2
  exit 1
fi
if [ "$(id -u)" = 0 ] && [ -z "${LINK_DEMO_INSIDE:-}" ]; then
  LINK_DEMO_INSIDE=1 exec "$top/testing/netns-run" "$0" "$build"
fi
port=16000
if [ -z "${LINK_DEMO_INSIDE:-}" ]; then
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
fi
control=$((port + 1))
work=$(mktemp -d)
trap 'kill "$emu" 2>/dev/null || true; rm -rf "$work"' EXIT
/usr/bin/python3 "$top/testing/operator_emulator/operator_emulator.py" --tcp-port "$port" --control "$control" \
  --servers 127.0.0.2:16000 >"$work/emulator.log" 2>&1 &
emu=$!
for _ in $(seq 100); do grep -q ready "$work/emulator.log" 2>/dev/null && break; sleep 0.05; done
( sleep 3; echo compressed 1310 | /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); s.sendall(sys.stdin.read().encode()); s.recv(100)' "$control" ) &
MORVEX_PROGRAM_DIR="$work" "$demo" 127.0.0.1 "$port" 6
echo "server list learned:"
cat "$work/MorvexServer.ini" 2>/dev/null | tr -d '\r'
