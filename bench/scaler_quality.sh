#!/usr/bin/env bash
# The recording's picture quality, as the encoded file has it: a still screen
# of terminal text and a still frame of a test pattern, each 1170x2532, played
# through scr-broadcast (file source, the default 720x1556 video) and compared
# with the most exact downscale swscale makes of the same picture (Lanczos,
# chroma from every pixel, exact rounding): PSNR of the luma (and of the
# chroma) and SSIM. Another screen size can be given, with the video size the
# recorder makes of it (scr-host settings shows it).
#
#   bench/scaler_quality.sh [SCREEN VIDEO]   (default 1170x2532 720x1556)
set -euo pipefail
screen=${1:-1170x2532}; video=${2:-720x1556}
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
fold -w 72 /usr/share/common-licenses/GPL-3 | sed -n 1,$(( ${screen#*x} / 27 ))p > "$work/text.txt"
ffmpeg -v error -f lavfi -i "color=c=0x202020:s=$screen:d=6:r=30" \
  -vf "drawtext=fontfile=$font:textfile=$work/text.txt:fontsize=25:fontcolor=0xe0e0e0:x=20:y=20:line_spacing=2" \
  -c:v ffv1 -pix_fmt bgr0 "$work/text.mkv"
ffmpeg -v error -f lavfi -i "testsrc2=s=$screen:r=30" -frames:v 1 -f image2 "$work/pattern.png"
ffmpeg -v error -loop 1 -i "$work/pattern.png" -t 6 -r 30 -c:v ffv1 -pix_fmt bgr0 "$work/pattern.mkv"
for clip in text pattern; do
  rm -rf "$work/data"
  XDG_DATA_HOME=$work/data dbus-run-session -- "$bin/scr-broadcast" --source "file:$work/$clip.mkv" --quiet 2>/dev/null
  recording=$(echo "$work"/data/app-groups/group.scr.recorder/record_screen/*.mp4)
  scores=$(ffmpeg -i "$recording" -i "$work/$clip.mkv" -lavfi \
    "[1:v]scale=${video/x/:}:flags=lanczos+full_chroma_inp+full_chroma_int+accurate_rnd:out_color_matrix=bt709:out_range=tv,format=yuv420p[ref];[0:v]format=yuv420p[rec];[rec]split[a][b];[ref]split[c][d];[a][c]psnr;[b][d]ssim" \
    -f null - 2>&1 | grep -E "PSNR|SSIM")
  psnr=$(sed -n 's/.*PSNR y:\([0-9.inf]*\) u:\([0-9.inf]*\) v:\([0-9.inf]*\).*/\1 \2 \3/p' <<< "$scores")
  ssim=$(sed -n 's/.*SSIM Y:\([0-9.]*\).*/\1/p' <<< "$scores")
  read -r y u v <<< "$psnr"
  printf "%-8s PSNR luma %.2f dB (chroma %.2f / %.2f dB), luma SSIM %s\n" "$clip" "$y" "$u" "$v" "$ssim"
done
