# Sourced by the accelerator demos. stop_quietly <pid>...: ends the demo's helpers (a seed, the
# tracker, a display) and reaps them, so that the shell reports none of their ends ("Aborted",
# "Terminated") to the user.
stop_quietly() {
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$@" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}
