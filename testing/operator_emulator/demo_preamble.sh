# The common start of the demo scripts, sourced after setting demo_program (the program in the
# build's bin folder) and demo_socket (STREAM or DGRAM, the kind of the emulator's port):
#   demo_program=link_demo demo_socket=STREAM
#   source "$(dirname "$0")/demo_preamble.sh" "$@"
# As root the calling script is run again in a fresh network namespace (inside=1) on the real
# port 16000; otherwise on a free loopback port. Sets top, build, program, inside, port, control
# and work (a temporary folder, removed at the end with the emulator and the pids in demo_pids);
# start_emulator <arguments> starts the operator emulator and waits until it is ready.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build}
program="$build/bin/$demo_program"
if [ ! -x "$program" ]; then
  echo "no $program: build the project first" >&2
  exit 1
fi
if [ "$(id -u)" = 0 ] && [ -z "${MORVEX_DEMO_INSIDE:-}" ]; then
  MORVEX_DEMO_INSIDE=1 exec "$top/testing/netns-run" "$0" "$build"
fi
inside=${MORVEX_DEMO_INSIDE:-}
if [ -n "$inside" ]; then
  port=16000
else
  port=$(/usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, getattr(socket, "SOCK_" + sys.argv[1])); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$demo_socket")
fi
control=$((port + 1))
work=$(mktemp -d)
emulator_pid=
demo_pids=
trap 'kill $emulator_pid $demo_pids 2>/dev/null || true; rm -rf "$work"' EXIT

start_emulator() {
  /usr/bin/python3 "$top/testing/operator_emulator/operator_emulator.py" "$@" --control "$control" \
    >"$work/emulator.log" 2>&1 &
  emulator_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/emulator.log" 2>/dev/null && break; sleep 0.05; done
}
