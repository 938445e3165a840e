#!/usr/bin/env bash
# Starts the operator emulator with the demo paper catalogue and the reader's core library against
# it: login, the paper list, the parts of the first paper and the downloads queued for them.
#   testing/operator_emulator/run_papers_demo.sh [build folder]
# The library talks to port 16000: as root in a fresh network namespace, otherwise on loopback.
set -euo pipefail
demo_program=papers_demo demo_socket=STREAM
source "$(dirname "$0")/demo_preamble.sh" "$@"
port=16000
control=16001
echo '{"alice": {"password": "apw", "id": 1001, "friends": []}}' >"$work/accounts.json"
start_emulator --tcp-port "$port" --accounts "$work/accounts.json" --papers demo
cp "$build/bin/libKeelson.so" "$work/"
printf '[IPConfig]\r\nServerIP=127.0.0.1\r\n' >"$work/Morvex.ini"
MORVEX_PROGRAM_DIR="$work" "$program" alice apw
