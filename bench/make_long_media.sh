#!/bin/bash
# Ten minutes of 720p H.264 with a tone, for the player's resident-memory benchmark.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=600" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=600" \
  -c:v libx264 -preset ultrafast -crf 28 -g 50 -pix_fmt yuv420p -c:a aac -b:a 96k film720p.mp4
echo ok > done.txt
