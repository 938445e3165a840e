#!/usr/bin/env bash
# Starts the operator emulator and the server link demo against it: the link comes up over TCP
# with the HTTP head, the server list is learned, and a compressed push arrives.
#   testing/operator_emulator/run_link_demo.sh [build folder]
# As root it runs in a fresh network namespace on the real port 16000; otherwise on a free port.
set -euo pipefail
demo_program=link_demo demo_socket=STREAM
source "$(dirname "$0")/demo_preamble.sh" "$@"
start_emulator --tcp-port "$port" --servers 127.0.0.2:16000
( sleep 3; echo compressed 1310 | /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); s.sendall(sys.stdin.read().encode()); s.recv(100)' "$control" ) &
MORVEX_PROGRAM_DIR="$work" "$program" 127.0.0.1 "$port" 6
echo "server list learned:"
cat "$work/MorvexServer.ini" 2>/dev/null | tr -d '\r'
