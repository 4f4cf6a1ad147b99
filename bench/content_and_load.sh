#!/usr/bin/env bash
# The real job (bench/real_job.sh: ours, the ffmpeg command line and the
# encoders' floor, alternating rounds, everything on two cores) on three kinds
# of content, each quiet and with eight CPU-bound processes on the two cores,
# at four screens: one Markdown table each (bench/job_table.py), with the
# machine and the date. About 35 minutes at the default 6 s and 3 rounds.
#
#   bench/content_and_load.sh [SECONDS] [ROUNDS]
# CONTENTS and SCREENS in the environment choose fewer (bench/report quick).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-6}; rounds=${2:-3}
read -ra contents <<< "${CONTENTS:-text desktop still}"
read -ra screens <<< "${SCREENS:-1170x2532@30 1920x1080@30:native 2560x1440@60 3840x2160@30:1080p}"
cores=${CORES:-0,1}
machine="$(taskset -c "$cores" nproc) cores ($cores) of $(nproc), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
declare -A shows=([text]="a full-screen terminal printing numbered lines as fast as it can"
                  [desktop]="a terminal with a blinking cursor, the pointer moving, a 480x270 window playing video"
                  [still]="a terminal's text, unchanging"
                  [colour]="a full-screen window whose colour changes 60 times a second")
for content in "${contents[@]}"; do
  for load in 0 8; do
    out=$(mktemp)
    echo "$content, load $load..." >&2
    CONTENT=$content LOAD=$load CORES=$cores bench/real_job.sh "$seconds" "$rounds" "${screens[@]}" >"$out"
    echo
    echo "**$content** (${shows[$content]}), $( ((load)) && echo "$load \`yes\` on the cores" || echo quiet); $machine; $(date -u +%Y-%m-%d); $rounds alternating rounds of ${seconds} s"
    echo
    bench/job_table.py "$seconds" < "$out"
    rm -f "$out"
  done
done
