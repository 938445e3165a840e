#!/usr/bin/env bash
# Two clients open a peer tunnel through the operator emulator and trade frames directly:
# punch request and reply relayed by the server, port probes, confirmation, frames over the
# tunnel. Prints each client's result line.
#   testing/operator_emulator/run_tunnel_demo.sh [build folder]
# As root it runs in a fresh network namespace where the two clients reach the server at
# addresses of their own and so look like hosts behind two NATs; otherwise, on loopback, they
# look like two hosts behind one NAT (and swap local addresses instead of probing).
set -euo pipefail
demo_program=tunnel_peer demo_socket=DGRAM
source "$(dirname "$0")/demo_preamble.sh" "$@"
if [ -n "$inside" ]; then
  ip route add local 127.0.0.11/32 dev lo table local
  ip route add local 127.0.0.12/32 dev lo table local
  alice_server=127.0.0.11 bob_server=127.0.0.12 bind=0.0.0.0
else
  alice_server=127.0.0.1 bob_server=127.0.0.1 bind=127.0.0.1
fi
start_emulator --bind "$bind" --udp-port "$port"
"$program" --server "$bob_server:$port" --name bob --peer alice --local 127.0.0.3 >"$work/bob.log" 2>&1 &
bob=$!
demo_pids=$bob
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
"$program" --server "$alice_server:$port" --name alice --peer bob --peer-addr "$seen" --liaison "$bob_server:$port" \
  --local 127.0.0.2 >"$work/alice.log" 2>&1 || status=1
wait "$bob" || status=1
grep -h -v '^\[' "$work/alice.log" | grep -v 'unregister_comm_handler\|handle_input\|TUNNAL handshake' || true
grep -h '^RESULT' "$work/bob.log"
exit $status
