#!/usr/bin/env bash
# Two clients open a peer tunnel through the operator emulator and trade frames directly:
# punch request and reply relayed by the server, port probes, confirmation, frames over the
# tunnel. Prints each client's result line.
#   testing/operator_emulator/run_tunnel_demo.sh [build folder]
# As root it runs in a fresh network namespace where the two clients reach the server at
# addresses of their own and so look like hosts behind two NATs; otherwise, on loopback, they
# look like two hosts behind one NAT (and swap local addresses instead of probing).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
peer="$build/bin/tunnel_peer"
if [ ! -x "$peer" ]; then
  echo "no $peer: build the project first" >&2
  exit 1
fi
if [ "$(id -u)" = 0 ] && [ -z "${TUNNEL_DEMO_INSIDE:-}" ]; then
  TUNNEL_DEMO_INSIDE=1 exec "$top/testing/netns-run" "$0" "$build"
fi
if [ -n "${TUNNEL_DEMO_INSIDE:-}" ]; then
  port=16000
  ip route add local 127.0.0.11/32 dev lo table local
  ip route add local 127.0.0.12/32 dev lo table local
  alice_server=127.0.0.11 bob_server=127.0.0.12 bind=0.0.0.0
else
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  alice_server=127.0.0.1 bob_server=127.0.0.1 bind=127.0.0.1
fi
control=$((port + 1))
work=$(mktemp -d)
trap 'kill "$emu" "${bob:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
/usr/bin/python3 "$top/testing/operator_emulator/operator_emulator.py" --bind "$bind" --udp-port "$port" \
  --control "$control" >"$work/emulator.log" 2>&1 &
emu=$!
for _ in $(seq 100); do grep -q ready "$work/emulator.log" 2>/dev/null && break; sleep 0.05; done
"$peer" --server "$bob_server:$port" --name bob --peer alice --local 127.0.0.3 >"$work/bob.log" 2>&1 &
bob=$!
seen=
for _ in $(seq 200); do
  seen=$(sed -n 's/.*seen as \([0-9.]*:[0-9]*\).*/\1/p' "$work/bob.log" | head -n 1)
  [ -n "$seen" ] && break
  sleep 0.05
done
if [ -z "$seen" ]; then
  echo "bob never reached the server" >&2
  cat "$work/bob.log" >&2
  exit 1
fi
status=0
"$peer" --server "$alice_server:$port" --name alice --peer bob --peer-addr "$seen" --liaison "$bob_server:$port" \
  --local 127.0.0.2 >"$work/alice.log" 2>&1 || status=1
wait "$bob" || status=1
grep -h -v '^\[' "$work/alice.log" | grep -v 'unregister_comm_handler\|handle_input\|TUNNAL handshake' || true
grep -h '^RESULT' "$work/bob.log"
exit $status
