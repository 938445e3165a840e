#!/bin/bash
# Media for the play-while-downloading tests, made by ffmpeg from generated sources, with what
# ffprobe reads of each: <name>.duration (seconds) and <name>.packets (stream,time,position).
# Usage: make_vod_media.sh <folder>
set -euo pipefail
out="$1"
tools="$(dirname "$0")/vod_fixture_tools.py"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
video() { echo -f lavfi -i "testsrc=size=$1:rate=$2:duration=$3"; }
audio() { echo -f lavfi -i "sine=duration=$1:sample_rate=$2"; }

# ASF: the muxer writes a simple index at one-second steps; the cut copy ends with its data.
ff $(video 160x120 25 20) $(audio 20 44100) -c:v wmv2 -g 25 -b:v 300k -c:a wmav2 -b:a 64k asf.wmv
python3 "$tools" asf-cut asf.wmv asf_noindex.wmv
ff $(video 64x48 5 700) $(audio 700 22050) -c:v wmv2 -g 5 -b:v 16k -c:a wmav2 -b:a 24k -ac 1 asf_long.wmv
# RealMedia: ffmpeg writes no index; two INDX chunks are appended.
ff $(video 176x144 25 20) $(audio 20 44100) -c:v rv10 -g 25 -b:v 300k -c:a ac3 -b:a 64k rm_plain.rm
python3 "$tools" rm-index rm_plain.rm rm.rm
rm rm_plain.rm
# MP3: VBR with a Xing frame and an ID3v2 tag; CBR ("Info", not read) with and without the tag.
ff $(audio 30 44100) -c:a libmp3lame -q:a 5 mp3_vbr.mp3
ff $(audio 30 44100) -c:a libmp3lame -b:a 128k -write_xing 0 mp3_cbr_id3.mp3
ff $(audio 30 44100) -c:a libmp3lame -b:a 128k -id3v2_version 0 mp3_cbr.mp3
# MP4 family: moov after the media, and first (faststart).
ff $(video 160x120 25 20) $(audio 20 44100) -c:v libx264 -preset ultrafast -g 25 -c:a aac mp4_end.mp4
ff $(video 160x120 25 20) $(audio 20 44100) -c:v libx264 -preset ultrafast -g 25 -c:a aac -movflags +faststart mp4_fast.mp4
ff $(video 160x120 25 20) $(audio 20 44100) -c:v mpeg4 -g 25 -c:a aac mov_end.mov
ff $(video 176x144 15 20) $(audio 20 8000) -c:v h263 -g 15 -c:a aac -ac 1 -movflags +faststart 3gp_fast.3gp

for f in *.wmv *.rm *.mp3 *.mp4 *.mov *.3gp; do
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" > "$f.duration"
  ffprobe -v error -show_entries packet=stream_index,pts_time,pos -of csv=p=0 "$f" > "$f.packets"
done
touch done.txt
