#!/usr/bin/env bash
# The accelerator program as a user meets it: opentracker and a libtorrent seed on loopback
# addresses, then Kindler with its engine and tray. A second Kindler hands the running one a
# "-rivlourl" link and ends; a download request handed over as another program would
# (trayrequest 12) fetches the seed's torrent: the save dialog asks where, the progress dialog
# follows the download to its end.
# Without a display (or with --check) it runs on a virtual one and answers the dialogs itself
# with xdotool; --check also pauses and resumes the download from its dialog, asks for the same
# download again, shares a folder and reads a file's share link back from the clipboard.
# The finished file is compared with the seed's wherever the save dialog put it. The logs stay in
# <build folder>/accelerator-demo.
#   testing/accelerator/run_tray_demo.sh [build folder] [--check]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
check=${2:-}
for f in Kindler libHawser.so libPerchlight.so libPlatform.so trayrequest; do
  [ -e "$build/bin/$f" ] || [ -e "$build/outside/$f" ] || { echo "no $f in $build: build the project first" >&2; exit 1; }
done
trayrequest=$build/bin/trayrequest
[ -x "$trayrequest" ] || trayrequest=$(find "$build" -name trayrequest -type f -perm -u+x | head -1)
work=$(mktemp -d)
logs=$build/accelerator-demo
mkdir -p "$logs"
rm -f "$logs/kindler.log" "$logs/second.log" "$logs/seed.log" "$logs/tracker.log"
pids=
. "$top/testing/accelerator/stop_quietly.sh"
cleanup() {
  # Kindler first: it ends as its menu ends it, and it may still ask its helpers meanwhile.
  [ -n "${kindler:-}" ] && stop_quietly "$kindler"
  # shellcheck disable=SC2086 # one word a process
  stop_quietly $pids
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
  echo "the logs are in $logs"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/content" "$work/tracker" "$work/got" "$work/home" "$work/registry" "$work/run"
chmod 700 "$work/run"
for f in Kindler libHawser.so libPerchlight.so libPlatform.so; do ln -s "$build/bin/$f" "$work/bin/$f"; done
# The display's cookie stays where the user's session keeps it when HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-/nonexistent}/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi
export MORVEX_PROGRAM_DIR="$work/bin" MORVEX_REGISTRY_DIR="$work/registry" MORVEX_RUNTIME_DIR="$work/run" HOME="$work/home"
# Kindler registers itself with the desktop of this home, never with the user's own.
unset QT_QPA_PLATFORM XDG_CURRENT_DESKTOP DESKTOP_SESSION XDG_CONFIG_HOME XDG_DATA_HOME XDG_DESKTOP_DIR
# Quoted: the sanitizers split their options at blanks.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions="'$top/kindler/tests/e2e/lsan.supp'"}

headless=
if [ -z "${DISPLAY:-}" ] || [ -n "$check" ]; then
  headless=1
  n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  # No reset: a program connecting just as the last client left would be turned away.
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids="$pids $!"
  export DISPLAY=":$n"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  trayer --edge top --align right --widthtype pixel --width 200 --height 24 >"$work/trayer.log" 2>&1 &
  pids="$pids $!"
fi

/usr/bin/python3 -c 'import random, sys; open(sys.argv[1], "wb").write(random.Random(5).randbytes(3 << 20))' \
  "$work/content/film.avi"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.50", 0)); print(s.getsockname()[1])')
url="http://127.0.0.50:$port/announce"
# Slow enough that the dialog can be watched (and paused) while it runs.
LT_SEED_UPLOAD_LIMIT=${LT_SEED_UPLOAD_LIMIT:-100000} \
  /usr/bin/python3 "$top/hawser/tests/lt_seed.py" "$work/content/film.avi" "$work/film.torrent" 127.0.0.51 262144 "$url" \
  >"$logs/seed.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 600); do grep -q '^hash ' "$logs/seed.log" 2>/dev/null && break; sleep 0.1; done
hash=$(sed -n 's/^hash //p' "$logs/seed.log")
[ -n "$hash" ] || { echo "the libtorrent seed did not come up:" >&2; cat "$logs/seed.log" >&2; exit 1; }
echo "$hash" >"$work/tracker/whitelist"
chmod o+rx "$work/tracker"
chmod o+r "$work/tracker/whitelist"
/usr/bin/opentracker -i 127.0.0.50 -p "$port" -P "$port" -d "$work/tracker" -w /whitelist >"$logs/tracker.log" 2>&1 &
pids="$pids $!"
echo "seeding film.avi as $hash on 127.0.0.51, tracker at $url"

"$work/bin/Kindler" >"$logs/kindler.log" 2>&1 &
kindler=$!
up=
for _ in $(seq 600); do "$trayrequest" 13 "" >/dev/null 2>&1 && up=1 && break; sleep 0.1; done
[ -n "$up" ] || { echo "Kindler did not come up:" >&2; cat "$logs/kindler.log" >&2; exit 1; }
echo "Kindler runs (its log: $logs/kindler.log)"
# What the tray does, less the readiness probes above (trayrequest 13), for as long as Kindler runs.
tail -n +1 -f --pid="$kindler" "$logs/kindler.log" | grep --line-buffered -E 'perchlight: (request|balloon|progress)' |
  grep --line-buffered -v 'perchlight: request 13: ' &
pids="$pids $!"
logged() { grep -qF -- "$1" "$logs/kindler.log"; }
# Why the download can no longer end as the demo waits for it, in the tray's words: the user
# cancelled it in its dialog, the engine gave it up, or Kindler has ended. Nothing when it goes on.
stopped() {
  local line
  if line=$(grep -m1 -F 'perchlight: balloon "取消下载": ' "$logs/kindler.log"); then
    echo "the download was cancelled in its dialog (取消下载: ${line#*\"取消下载\": })"
  elif line=$(grep -m1 -F 'perchlight: engine notice: ' "$logs/kindler.log"); then
    echo "the engine stopped the download (${line#*engine notice: })"
  elif ! kill -0 "$kindler" 2>/dev/null || [ "$(ps -o stat= -p "$kindler" 2>/dev/null | cut -c1)" = Z ]; then
    echo "Kindler has ended"
  else
    return 1
  fi
}
waitfor() {  # waitfor <seconds> <what> <command...>
  local limit=$1 what=$2 why
  shift 2
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" >/dev/null 2>&1 && return 0
    if why=$(stopped); then
      echo "$why" >&2
      exit 1
    fi
    sleep 0.2
  done
  echo "$what: not seen in $limit s" >&2
  exit 1
}
# The first shown window whose name matches, once there is one. The xdotool of Debian 12 ends with
# an X error and lists nothing when a window goes away while it walks the tree, as each of the
# tray's balloons does 2 s after it came: an empty answer only means "look again".
windowof() {  # windowof <seconds> <what> <name pattern>
  local id why deadline=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$deadline" ]; do
    id=$(xdotool search --onlyvisible --name "$3" 2>/dev/null | head -1) || true
    [ -n "$id" ] && { echo "$id"; return 0; }
    if why=$(stopped); then
      echo "$why" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$2: not seen in $1 s" >&2
  exit 1
}

"$work/bin/Kindler" -rivlourl "rivlo://|play|film.avi|0|$hash|" >"$logs/second.log" 2>&1
waitfor 30 "the link handed over" logged "PlayLink: CmdPlayMedia hash $hash"
echo "a second Kindler handed over its -rivlourl link and ended"

"$trayrequest" 12 "$work/film.torrent" >/dev/null
if [ -n "$headless" ]; then
  dialog=$(windowof 60 "the save dialog" "另存为") || exit 1
  xdotool windowactivate --sync "$dialog" 2>/dev/null || true
  sleep 0.5
  xdotool key --window "$dialog" ctrl+a
  xdotool type --window "$dialog" --delay 5 "$work/got/film.torrent"
  # Return held as a finger holds it: the save dialog closes on its press and the progress
  # dialog comes up under the key, which repeats into it (after the server's 660 ms) until it is
  # let go. The download goes on.
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool keydown Return
  windowof 60 "the progress dialog" "文件下载|已完成" >/dev/null || { xdotool keyup Return; exit 1; }
  sleep 1.5
  xdotool keyup Return
else
  echo "save the download where you like; the progress dialog follows it"
fi
# The tray names the task's folder ("DownloadMetainfo <torrent> into <folder>: task <n>"), or
# why there is none ("DownloadMetainfo: <why>"). A user may take a while to choose.
added="DownloadMetainfo $work/film.torrent into "
answered() { logged "$added" || logged "DownloadMetainfo: "; }
waitfor "$([ -n "$headless" ] && echo 60 || echo 900)" "the save dialog's answer" answered
if ! logged "$added"; then
  echo "no download: $(grep -F "DownloadMetainfo: " "$logs/kindler.log" | tail -1)" >&2
  exit 1
fi
task=$(grep -F "$added" "$logs/kindler.log" | tail -1)
folder=${task#*"$added"}
folder=${folder%: task *}
if [ -n "$headless" ]; then
  windowof 60 "the progress dialog with the download running" "已完成[1-9]" >/dev/null || exit 1
  if logged "command 4/5"; then
    echo "the Return held from the save dialog cancelled the download in the progress dialog" >&2
    exit 1
  fi
fi

if [ -n "$check" ]; then
  # Pause and resume from the dialog, by its buttons' keys.
  # Once pieces come in, the first button pauses.
  progress=$(windowof 60 "the progress dialog" "已完成[1-9]") || exit 1
  sleep 1
  # The buttons by their keys, typed into the focused dialog as a user would.
  xdotool windowfocus --sync "$progress" 2>/dev/null || true
  sleep 0.3
  xdotool key alt+p
  waitfor 20 "pause" logged "command 4/6"
  waitfor 20 "the paused dialog" sh -c "xdotool search --onlyvisible --name 已完成 >/dev/null"
  sleep 2  # the engine's next report turns the button into start
  xdotool windowfocus --sync "$progress" 2>/dev/null || true
  xdotool key alt+s
  waitfor 20 "resume" logged "command 4/7"
  echo "paused and resumed from the dialog"
  "$trayrequest" 10 "$hash|film.avi" >/dev/null
  waitfor 20 "the running task" logged 'balloon "文件已经存在": film.avi'
  echo "asking for the running download by its hash: 文件已经存在"
fi
waitfor 300 "the finished dialog" xdotool search --onlyvisible --name "下载完毕"
echo "the progress dialog shows 下载完毕"
waitfor 20 "the completion balloon" logged 'balloon "下载完成"'
for _ in $(seq 100); do [ -z "$(find "$folder" -name '*.rivlo')" ] && break; sleep 0.1; done
# The chosen name less its extension is the task's folder, and the engine names the file after
# it, with the extension of the content's own name.
got="$folder/${folder##*/}.avi"
cmp "$work/content/film.avi" "$got"  # a mismatch ends the demo (set -e)
echo "$got matches the seed's film.avi"

if [ -n "$check" ]; then
  [ "$(grep -c 'balloon "下载完成"' "$logs/kindler.log")" = 1 ] || { echo "more than one completion balloon" >&2; exit 1; }
  # A copy of the finished download, which the engine seeds already: the copy's link names the
  # copy and carries the content's hash.
  mkdir -p "$work/shared"
  cp "$work/content/film.avi" "$work/shared/clip.avi"
  "$trayrequest" 6 "$work/shared" >/dev/null
  "$trayrequest" 17 "$work/shared/clip.avi" >/dev/null
  for _ in $(seq 60); do
    if xclip -o -selection clipboard 2>/dev/null | grep -q '&h='; then break; fi
    sleep 1
    box=$(xdotool search --onlyvisible --name "^Rivlo$" 2>/dev/null | head -1 || true)
    [ -z "$box" ] && "$trayrequest" 17 "$work/shared/clip.avi" >/dev/null
  done
  link=$(xclip -o -selection clipboard | tr -d '\r')
  echo "share link on the clipboard: $link"
  echo "$link" | grep -q "n=clip.avi&s=$((3 << 20))&h=[0-9a-fA-F]\{40\}&" ||
    { echo "the link lacks the copy's name, the file's length or its hash" >&2; exit 1; }
  # The box that says so is answered like any other.
  for box in $(xdotool search --onlyvisible --name "^Rivlo$" 2>/dev/null); do
    xdotool windowfocus --sync "$box" 2>/dev/null && xdotool key Return 2>/dev/null || true
  done
  echo "all checks passed"
fi
if [ -z "$headless" ]; then
  case "$got" in "$work"/*) echo "(it goes with the demo's folder when the demo ends)" ;; esac
  echo "Kindler keeps running; end it from its tray menu or with Ctrl+C"
  wait "$kindler" || true
  kindler=
fi
