#!/usr/bin/env bash
# What x264's threads cost on two cores: x264 superfast (no B-frames, 2097152
# bit/s, a key frame a second) on the same frames, read from a file, with
# one thread (the floor's), slices on two or four threads (the recorder's
# before), and two frame threads with and without the lookahead thread (its
# now), in alternating rounds on cores 0 and 1 (CORES). The frames are an Xvfb
# screen's, grabbed by ffmpeg at 30 a second and scaled to the video's size:
# a terminal printing as fast as it can (text) and the same terminal's text
# unchanging (still). Prints per case and variant the median CPU seconds
# (user + system) over the rounds with the spread, the ratio to one thread,
# the peak memory and the PSNR against the frames.
#
#   bench/encoder_threads.sh [ROUNDS]   (default 7; about 10 minutes)
set -euo pipefail
rounds=${1:-7}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
pin=(taskset -c "${CORES:-0,1}")  # CORES: two other cores
# the first display number from N that no X server holds (others may run beside)
free_display() { local n=$1; while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done; echo "$n"; }
grab() {  # display screen video content -> $work/CONTENT-VIDEO.yuv, 6 s
  local scroll='i=0; while :; do i=$((i+1)); echo "line $i: the quick brown fox jumps over the lazy dog $i $i $i"; done'
  local text='seq 1 400 | sed "s/^/a line of text that stays where it is: /"; exec sleep infinity'
  "${pin[@]}" Xvfb ":$1" -screen 0 "${2}x24" -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  sleep 1
  local shown=$scroll; [[ $4 == still ]] && shown=$text
  DISPLAY=:$1 "${pin[@]}" xterm -geometry 700x250+0+0 -e sh -c "$shown" 2>/dev/null & pids+=($!)
  sleep 1.5
  "${pin[@]}" ffmpeg -v error -y -f x11grab -framerate 30 -thread_queue_size 1024 -i ":$1" -t 6 \
    -vf "scale=${3/x/:}:flags=bicubic:out_color_matrix=bt709:out_range=tv,format=yuv420p" -r 30 \
    -f rawvideo "$work/$4-$3.yuv" </dev/null
  kill "${pids[@]}"; pids=()
}
declare -A variants=([1]="-threads 1" [2s]="-threads 2 -x264-params sliced-threads=1"
                     [4s]="-threads 4 -x264-params sliced-threads=1" [2f]="-threads 2"
                     [2f0]="-threads 2 -x264-params sync-lookahead=0")
cases=("text 1170x2532 720x1556 1 2s 2f 2f0" "still 1170x2532 720x1556 1 2s 2f 2f0" "text 1920x1080 1920x1080 1 4s 2s 2f0")
display=130
for c in "${cases[@]}"; do
  read -r content screen video names <<< "$c"
  display=$(free_display $((display + 1)))
  grab "$display" "$screen" "$video" "$content"
  frames=$work/$content-$video.yuv
  input=(-stream_loop 3 -f rawvideo -pix_fmt yuv420p -s "$video" -r 30 -i "$frames")
  for _ in $(seq "$rounds"); do
    for name in $names; do
      # shellcheck disable=SC2086  # a variant is a list of options
      /usr/bin/time -f "%U %S %M" -a -o "$work/$name.time" "${pin[@]}" ffmpeg -v error -y "${input[@]}" -c:v libx264 \
        -preset superfast -bf 0 -g 30 -b:v 2097152 ${variants[$name]} -f mp4 "$work/$name.mp4"
    done
  done
  echo "$content, $screen -> $video, 24 s of media ($rounds rounds):"
  one=
  for name in $names; do
    psnr=$(ffmpeg -v info -i "$work/$name.mp4" "${input[@]}" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
      sed -n 's/.*average:\([0-9.]*\).*/\1/p')
    read -r cpu low high peak <<< "$(awk '{ print $1 + $2, $3 }' "$work/$name.time" | sort -n |
      awk '{ c[NR] = $1; m = $2 > m ? $2 : m } END { printf "%.3f %.3f %.3f %.0f",
        NR % 2 ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2, c[1], c[NR], m / 1024 }')"
    one=${one:-$cpu}
    printf '  %-46s CPU %s s (%s-%s)  %.2fx one thread  peak %s MiB  PSNR %s dB\n' "${variants[$name]}" "$cpu" "$low" "$high" \
      "$(echo "$cpu / $one" | bc -l)" "$peak" "$psnr"
    rm -f "$work/$name.time" "$work/$name.mp4"
  done
  rm -f "$frames"
done
