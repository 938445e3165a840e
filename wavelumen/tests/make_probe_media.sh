#!/bin/bash
# Media for the probe tests, made by ffmpeg from generated sources, with what ffprobe reads of
# each in <name>.oracle: "duration width height" (duration in seconds, ASF's with its preroll
# added; 0 0 for a file without a picture).
# Usage: make_probe_media.sh <folder>
set -euo pipefail
out="$1"
here="$(cd "$(dirname "$0")" && pwd)"
tools="$here/probe_fixture_tools.py"
vod_tools="$here/../../hawser/tests/vod_fixture_tools.py"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
video() { echo -f lavfi -i "testsrc=size=$1:rate=$2:duration=$3"; }
audio() { echo -f lavfi -i "sine=duration=$1:sample_rate=$2"; }

# ASF: video first, audio only, and the audio stream ahead of the video one.
ff $(video 160x120 25 20) $(audio 20 44100) -c:v wmv2 -b:v 200k -c:a wmav2 -b:a 64k asf_video.wmv
ff $(audio 25 44100) -c:a wmav2 -b:a 64k asf_audio.wma
ff $(video 176x144 25 15) $(audio 15 44100) -map 1:a -map 0:v -c:v wmv2 -b:v 200k -c:a wmav2 -b:a 64k \
  asf_audio_first.wmv
# AVI: with its index, the same without, and the audio stream first.
ff $(video 176x144 25 20) $(audio 20 44100) -c:v mpeg4 -c:a libmp3lame -b:a 64k avi_index.avi
python3 "$tools" avi-noindex avi_index.avi avi_noindex.avi
ff $(video 320x240 10 17) $(audio 17 22050) -map 1:a -map 0:v -c:v mpeg4 -c:a pcm_s16le avi_audio_first.avi
# MPEG audio: CBR without Xing (estimated, and walked when over 69 s), VBR with Xing, MPEG-2 and
# 2.5, mono, and ID3v2 tags of 20 and 300 KiB.
ff $(audio 30 44100) -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 mp3_cbr.mp3
ff $(audio 95 44100) -c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 mp3_cbr_long.mp3
ff $(audio 40 44100) -c:a libmp3lame -q:a 4 mp3_vbr.mp3
ff $(audio 90 22050) -c:a libmp3lame -b:a 32k -write_xing 0 mp3_mpeg2.mp3
ff $(audio 30 22050) -c:a libmp3lame -q:a 6 mp3_mpeg2_vbr.mp3
ff $(audio 90 11025) -c:a libmp3lame -b:a 16k -write_xing 0 mp3_mpeg25.mp3
ff $(audio 30 44100) -c:a libmp3lame -q:a 5 -ac 1 mp3_mono_vbr.mp3
ff $(audio 30 44100) -c:a libmp3lame -b:a 64k -ac 1 -write_xing 0 mp3_mono_cbr.mp3
for kib in 20 300; do
  { echo ";FFMETADATA1"; printf 'comment='; head -c $((kib * 1024)) /dev/zero | tr '\0' 'x'; echo; } > meta$kib.txt
  ff $(audio 30 44100) -f ffmetadata -i meta$kib.txt -map 0:a -map_metadata 1 -c:a libmp3lame -b:a 128k \
    -write_xing 0 mp3_id3_${kib}k.mp3
  rm meta$kib.txt
done
# RealMedia: video and audio with an index chunk each, audio only with one (last in the file, and
# followed by metadata), and ffmpeg's own output, which names no index.
ff $(video 176x144 25 20) $(audio 20 44100) -c:v rv10 -g 25 -b:v 200k -c:a ac3 -b:a 64k rm_plain.rm
python3 "$vod_tools" rm-index rm_plain.rm rm_av.rm
ff $(audio 20 44100) -c:a ac3 -b:a 64k rm_audio_plain.rm
python3 "$vod_tools" rm-index rm_audio_plain.rm rm_audio.rm
python3 "$tools" rm-tail rm_audio.rm rm_audio_tail.rm
rm rm_audio_plain.rm
# Flash: ffmpeg's movie, and the same compressed.
ff $(video 320x240 10 5) -c:v flv1 -an swf_plain.swf
python3 "$tools" swf-compress swf_plain.swf swf_compressed.swf

for f in *.wmv *.wma *.avi *.mp3 *.rm *.swf; do
  # The first video stream's width and height (none for audio), then the duration.
  mapfile -t v < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height:format=duration \
    -of default=nw=1:nk=1 "$f")
  if [ ${#v[@]} -eq 3 ]; then size="${v[0]} ${v[1]}" d=${v[2]}; else size="0 0" d=${v[0]}; fi
  case "$f" in
    *.wmv | *.wma) d=$(python3 -c "print($d + $(python3 "$tools" asf-preroll "$f"))") ;;
  esac
  echo "$d $size" > "$f.oracle"
done
touch done.txt
