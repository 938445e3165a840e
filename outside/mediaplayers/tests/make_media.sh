#!/bin/bash
# Media of every kind the player control plays, made by ffmpeg from its test sources: a moving
# picture with a frame counter and a tone. The MP4 keeps its index at the end, as downloads do.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
pic() { echo "testsrc2=size=$1:rate=$2:duration=$3"; }
tone() { echo "sine=frequency=440:sample_rate=44100:duration=$1"; }

ff -f lavfi -i "$(pic 320x240 25 12)" -f lavfi -i "$(tone 12)" \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k clip.mp4
# Its index at the front, as a file made for streaming has it: cut short, it still opens and
# plays up to the cut.
ff -f lavfi -i "$(pic 320x240 25 8)" -f lavfi -i "$(tone 8)" \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -movflags +faststart front.mp4
ff -f lavfi -i "$(pic 640x360 25 60)" -f lavfi -i "$(tone 60)" \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 96k clip640x360.mp4
ff -f lavfi -i "$(pic 320x240 25 12)" -f lavfi -i "$(tone 12)" \
  -c:v wmv2 -b:v 600k -g 25 -c:a wmav2 -b:a 64k clip.wmv
ff -f lavfi -i "$(pic 320x240 25 12)" -f lavfi -i "$(tone 12)" \
  -c:v rv10 -b:v 600k -g 25 -c:a ac3 -b:a 96k clip.rm
ff -f lavfi -i "$(pic 320x240 25 12)" -f lavfi -i "$(tone 12)" \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac clip.mov
ff -f lavfi -i "$(pic 176x144 15 12)" -f lavfi -i "$(tone 12)" \
  -c:v h263 -g 15 -c:a aac -ar 44100 clip.3gp
ff -f lavfi -i "$(tone 12)" -c:a libmp3lame -b:a 128k clip.mp3
ff -f lavfi -i "$(pic 320x240 25 2)" -c:v flv1 -an clip.swf
# The WMV's frame at second 5, as ffmpeg decodes it, for the picture check.
ff -ss 5 -i clip.wmv -frames:v 1 -f rawvideo -pix_fmt rgb24 frame5.rgb
# Marks the folder complete for the fixture cache.
echo ok > done.txt
