#!/usr/bin/env bash
# The real job (bench/real_job.sh: ours, the ffmpeg command line and the
# encoders' floor) on three kinds of content, each quiet and with four
# CPU-bound processes per core, at four screens: one Markdown table each, with
# the machine and the date. Per screen: frames kept of what the screen
# offered (SECONDS x the frame rate), the largest gap between frames after the
# first second, ours CPU per recorded second and per kept frame, peak memory
# (ours / ffmpeg), and ours against ffmpeg and against the floor in real time
# (x264 and AAC alone on the same output, fed at the frame rate). About 20
# minutes on two cores at the default 10 s.
#
#   bench/content_and_load.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
screens=(1170x2532@30 1920x1080@30:native 2560x1440@60 3840x2160@30)
machine="$(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
declare -A contents=([text]="a full-screen terminal scrolling numbered lines"
                     [desktop]="a terminal with a blinking cursor, the pointer moving, a 480x270 window playing video"
                     [still]="a terminal's text, unchanging")
for content in text desktop still; do
  for load in 0 4; do
    out=$(mktemp)
    CONTENT=$content LOAD=$load IDLE_SERVER=0 bench/real_job.sh "$seconds" 1 "${screens[@]}" >"$out" 2>/dev/null
    echo
    echo "**$content** ($(tr -d '\n' <<< "${contents[$content]}")), $( ((load)) && echo "$load \`yes\` per core" || echo quiet); $machine; $(date +%Y-%m-%d); ${seconds} s each"
    echo
    echo "| screen -> video | frames kept, ours / ffmpeg | largest gap ms, ours / ffmpeg | ours CPU s/s | ours CPU ms a kept frame | peak MiB, ours / ffmpeg | ours / ffmpeg CPU | ours / floor in real time |"
    echo "|---|---|---|---|---|---|---|---|"
    for screen in "${screens[@]}"; do
      s=${screen%:native}; fps=${s#*@}; video=$([[ $screen == *:native ]] && echo native || echo 720p)
      awk -v s="$s" -v d="$seconds" -v fps="$fps" -v video="$video" '
        function after(line, name,   f, i, n) { n = split(line, f, / +/); for (i = 1; i < n; ++i) if (f[i] == name) return f[i + 1] }
        $1 == s { row[$2] = $0 }
        END {
          o = row["ours"]; f = row["ffmpeg"]; r = row["floor-rt"]; expected = d * fps
          cpu = after(o, "CPU"); kept = after(o, "frames")
          printf "| %s -> %s | %d / %d of %d (%.0f %% / %.0f %%) | %s / %s | %.3f | %.2f | %.0f / %.0f | %.2f | %.2f |\n",
            s, video, kept, after(f, "frames"), expected, 100 * kept / expected, 100 * after(f, "frames") / expected,
            after(o, "gap"), after(f, "gap"), cpu, kept ? cpu * d * 1000 / kept : 0, after(o, "peak"), after(f, "peak"),
            cpu / after(f, "CPU"), cpu / after(r, "CPU")
        }' "$out"
    done
    rm -f "$out"
  done
done
