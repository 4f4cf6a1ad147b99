#!/usr/bin/env bash
# The recorder on a busy machine: an Xvfb screen whose full-screen window
# changes colour 60 times a second, recorded at 720p (the host app's
# standard size; SIZE=native for the screen's own) while LOAD CPU-bound
# processes per core (`yes > /dev/null` at normal priority, the load of a
# parallel build) compete for the cores. Per round:
# frames kept of those the screen offered, dropped because the writer was
# busy, the largest gap between kept frames after the first second, CPU per
# recorded second and peak memory.
#
#   bench/busy_machine.sh [SECONDS] [ROUNDS] [LOAD] [WIDTHxHEIGHT@FPS]   (default 15 3 4 1170x2532@30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}; rounds=${2:-3}; load=${3:-4}; screen=${4:-1170x2532@30}
size=${screen%@*}; fps=${screen#*@}; width=${size%x*}; height=${size#*x}
bin=$PWD/build/bin
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

Xvfb :61 -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 & pids+=($!)
sleep 1
DISPLAY=:61 "$bin/scr_test_window" 0 0 "$width" "$height" 336699 --animate >/dev/null & pids+=($!)
sleep 0.5
for _ in $(seq $((load * $(nproc)))); do yes >/dev/null & pids+=($!); done
sleep 1
for round in $(seq "$rounds"); do
  rm -rf "$work/data"; mkdir -p "$work/data"
  XDG_DATA_HOME=$work/data "$bin/scr-host" settings --fps "$fps" >/dev/null
  /usr/bin/time -f "%U %S %M" -o "$work/time" env XDG_DATA_HOME="$work/data" dbus-run-session -- \
    "$bin/scr-broadcast" --source screen --display :61 --size "${SIZE:-720p}" --app-audio none --mic none --duration "$seconds" \
    2>"$work/summary" || true
  read -r user system peak <"$work/time"
  file=$(ls "$work"/data/app-groups/*/record_screen/*.mp4)
  gap=$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$file" |
    awk 'NR > 1 && $1 > 1 { gap = ($1 - last) * 1000; if (gap > most) most = gap } { last = $1 } END { printf "%.0f", most }')
  counts=$(sed -n 's/.*video frames offered \([0-9]*\), kept \([0-9]*\), dropped because the writer was busy \([0-9]*\).*/\2 of \1 kept, \3 dropped/p' "$work/summary")
  video=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=s=x:p=0 "$file")
  echo "$screen -> $video, $load per core: $counts, largest gap $gap ms, CPU $(echo "scale=3; ($user + $system) / $seconds" | bc) s/s, peak $((peak / 1024)) MiB"
done
