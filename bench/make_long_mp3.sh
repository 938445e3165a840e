#!/bin/bash
# An hour of constant-bit-rate MPEG audio without a Xing frame or a tag, for the MP3 probe's
# benchmark: the probe has to walk every frame.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3600" \
  -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 hour.mp3
echo ok > done.txt
