#!/usr/bin/env bash
# The real job, each side charged in full: an X11 screen (Xvfb) and two sound
# captures from a PulseAudio null sink, recorded by scr-broadcast and by the
# ffmpeg command line with the same settings (x11grab, the same output size,
# libx264 superfast without B-frames, 2097152 bit/s, a key frame a second,
# two mono AAC tracks), in alternating rounds, each round also measuring the
# floor: x264 superfast on one thread and the two AAC encodes alone on the
# same output, as fast as they go, their reading taken out. Everything (the
# display server, what it shows, both recorders, the floor and the load) runs
# on the same cores, CORES (default 0,1: two cores, as CI has).
#
# Per run, one line: CPU seconds per recorded second, peak memory, the
# frames it really has (ours: its own count of kept frames; ffmpeg: its
# frames less those it duplicated, by its own count; both: the file's
# distinct pictures, a picture equal to the one before not counted), the
# largest gap between frames after the first second, and the display
# server's CPU per recorded second while that side recorded (it copies the
# screen for every grab). The floor's line says how many distinct pictures
# its frames hold (grabbed beforehand by ffmpeg at the frame rate).
#
# A screen is WIDTHxHEIGHT@FPS[:SIZE], SIZE the video's (native, 720p,
# 1080p; default 720p), which both recorders and the floor make. Settings in
# the environment:
#   CONTENT  what the screen shows: colour (the default: a full-screen window
#            whose colour changes 60 times a second), text (a full-screen
#            terminal printing numbered lines as fast as it can, the worst
#            case), desktop (a terminal with a blinking cursor, the pointer
#            moving over it and a 480x270 window playing video) or still (the
#            terminal's text, unchanging)
#   LOAD     CPU-bound processes (`yes > /dev/null` at normal priority, the
#            load of a parallel build) on CORES beside both recorders, not
#            beside the floor; default 0
#   CORES    the cores for everything; default 0,1
#   SCR_BIN  the folder of the programs to measure; default build/bin
#
#   bench/real_job.sh [SECONDS] [ROUNDS] [WIDTHxHEIGHT@FPS[:SIZE] ...]   (default 20 3 1170x2532@30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}; rounds=${2:-3}; shift 2 || true
screens=("$@"); ((${#screens[@]})) || screens=(1170x2532@30)
cores=${CORES:-0,1}
pin=(taskset -c "$cores")
bin=${SCR_BIN:-$PWD/build/bin}  # SCR_BIN: another build's programs, to compare
work=$(mktemp -d)
pids=()
load=()
loaded() { for _ in $(seq "${LOAD:-0}"); do "${pin[@]}" yes >/dev/null & load+=($!); done; }
unloaded() { ((${#load[@]})) && kill "${load[@]}" 2>/dev/null; load=(); }
cleanup() { unloaded; kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/pulse"
export PULSE_SERVER=unix:$work/pulse/native
HOME=$work/pulse XDG_RUNTIME_DIR=$work/pulse "${pin[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
  -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" -L "module-null-sink sink_name=speaker" \
  >/dev/null 2>&1 & pids+=($!)

# frames, the largest gap (ms) after the first second, and distinct pictures of a file's video
frames() {
  read -r n gap <<< "$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk 'NR > 1 && $1 > 1 { gap = ($1 - last) * 1000; if (gap > most) most = gap } { last = $1; n++ } END { printf "%d %.0f", n, most }')"
  echo "$n $gap $(distinct "$1")"
}
# pictures that differ from the one before: ffmpeg's mpdecimate, at its
# defaults, leaves out those that barely do (an encoder refines a repeated
# picture a little each time), so a repeat counts as no new picture
distinct() { ffmpeg -v error "${@:2}" -i "$1" -map 0:v -vf mpdecimate -vsync passthrough -f framemd5 - | grep -vc '^#'; }
# CPU seconds a process has used so far
cputime() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
per_second() { awk -v c="$1" -v d="$seconds" 'BEGIN { printf "%.3f", c / d }'; }
# The floor's frames: what the screen shows, pointer included, grabbed by
# ffmpeg at the frame rate and scaled to the video's size; its sound, the
# null sink's silence.
floor_source() {  # display video-size fps
  "${pin[@]}" ffmpeg -v error -y -f x11grab -framerate "$3" -thread_queue_size 1024 -i "$1" -t "$seconds" \
    -vf "scale=${2/x/:}:flags=bicubic:out_color_matrix=bt709:out_range=tv,format=yuv420p" -r "$3" \
    -f rawvideo "$work/frames.yuv" </dev/null
  ffmpeg -v error -y -f lavfi -i "anullsrc=r=44100:cl=mono:d=$seconds" -f s16le "$work/silence.pcm"
  floor_pictures=$(distinct "$work/frames.yuv" -f rawvideo -pix_fmt yuv420p -s "$2")
}
floor() {  # screen video-size fps
  local inputs=(-f rawvideo -pix_fmt yuv420p -s "$2" -r "$3" -i "$work/frames.yuv"
                -f s16le -ar 44100 -ac 1 -i "$work/silence.pcm" -f s16le -ar 44100 -ac 1 -i "$work/silence.pcm"
                -map 0 -map 1 -map 2)
  /usr/bin/time -f "%U %S" -o "$work/read.time" "${pin[@]}" ffmpeg -v error -y "${inputs[@]}" -c copy -f null -
  /usr/bin/time -f "%U %S" -o "$work/floor.time" "${pin[@]}" ffmpeg -v error -y "${inputs[@]}" -c:v libx264 -preset superfast \
    -bf 0 -g "$3" -b:v 2097152 -threads 1 -c:a aac -b:a 128k -f mp4 "$work/floor.mp4"
  read -r ruser rsystem < "$work/read.time"; read -r user system < "$work/floor.time"
  printf '%-16s %-8s CPU %s s/s  distinct %d\n' "$1" floor "$(per_second "$(echo "$user + $system - $ruser - $rsystem" | bc)")" \
    "$floor_pictures"
  rm -f "$work/floor.mp4"
}
# Starts what the screen shows; the processes' ids in `shown`.
show() {  # display width height
  local scroll='i=0; while :; do i=$((i+1)); echo "line $i: the quick brown fox jumps over the lazy dog $i $i $i"; done'
  local text='seq 1 400 | sed "s/^/a line of text that stays where it is: /"; exec sleep infinity'
  shown=()
  case ${CONTENT:-colour} in
    colour) DISPLAY=$1 "${pin[@]}" "$bin/scr_test_window" 0 0 "$2" "$3" 336699 --animate >/dev/null & shown+=($!) ;;
    text) DISPLAY=$1 "${pin[@]}" xterm -geometry 700x250+0+0 -e sh -c "$scroll" 2>/dev/null & shown+=($!) ;;
    still) DISPLAY=$1 "${pin[@]}" xterm -geometry 700x250+0+0 -e sh -c "$text" 2>/dev/null & shown+=($!) ;;
    desktop)
      DISPLAY=$1 "${pin[@]}" xterm -geometry 700x250+0+0 -bc -e sh -c "$text" 2>/dev/null & shown+=($!)
      sleep 0.5
      DISPLAY=$1 "${pin[@]}" ffplay -v error -an -noborder -left 200 -top 200 -f lavfi "testsrc2=size=480x270:rate=30" & shown+=($!)
      (while :; do for x in $(seq 100 40 $(($2 - 100))); do DISPLAY=$1 xdotool mousemove "$x" $(($3 / 2)); sleep 0.05; done; done) &
      shown+=($!) ;;
    *) echo "CONTENT is colour, text, desktop or still, not '$CONTENT'" >&2; exit 2 ;;
  esac
}
# displays of their own for each set of cores, so that runs on other cores
# can go side by side, each the first from there that no X server holds
display=$((100 + ${cores%%[,-]*} * 10))
free_display() { local n=$1; while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done; echo "$n"; }
for screen in "${screens[@]}"; do
  video_size=720p
  [[ $screen == *:* ]] && { video_size=${screen#*:}; screen=${screen%%:*}; }
  size=${screen%@*}; fps=${screen#*@}; width=${size%x*}; height=${size#*x}
  display=$(free_display $((display + 1)))
  "${pin[@]}" Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 & xvfb=$!
  sleep 1
  show ":$display" "$width" "$height"
  sleep 1.5
  video=
  for round in $(seq "$rounds"); do
    data=$work/data; rm -rf "$data"; mkdir -p "$data"
    XDG_DATA_HOME=$data "$bin/scr-host" settings --fps "$fps" >/dev/null
    server=$(cputime "$xvfb")
    loaded
    /usr/bin/time -f "%U %S %M" -o "$work/ours.time" env XDG_DATA_HOME=$data "${pin[@]}" dbus-run-session -- \
      "$bin/scr-broadcast" --source screen --display ":$display" --size "$video_size" --app-audio pulse:speaker.monitor \
      --mic pulse:speaker.monitor --duration "$seconds" 2>"$work/ours.log" || true
    unloaded
    server=$(echo "$(cputime "$xvfb") - $server" | bc)
    read -r user system peak < "$work/ours.time"
    recording=$(ls "$data"/app-groups/group.scr.recorder/record_screen/*.mp4)
    kept=$(sed -n 's/.*video frames offered [0-9]*, kept \([0-9]*\).*/\1/p' "$work/ours.log")
    read -r n gap pictures <<< "$(frames "$recording")"
    # the video's size as ours made it, for ffmpeg and the floor too
    if [[ -z $video ]]; then
      video=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=s=x:p=0 "$recording")
      floor_source ":$display" "$video" "$fps"
    fi
    printf '%-16s %-8s CPU %s s/s  peak %.1f MiB  frames %d  real %d  distinct %d  gap %d ms  server %s s/s  video %s\n' \
      "$screen" ours "$(per_second "$(echo "$user + $system" | bc)")" "$(echo "$peak / 1024" | bc -l)" "$n" "${kept:-0}" \
      "$pictures" "$gap" "$(per_second "$server")" "$video"
    floor "$screen" "$video" "$fps"
    server=$(cputime "$xvfb")
    loaded
    /usr/bin/time -f "%U %S %M" -o "$work/ffmpeg.time" "${pin[@]}" ffmpeg -v error -y -progress "$work/ffmpeg.progress" \
      -f x11grab -framerate "$fps" -thread_queue_size 1024 -i ":$display" \
      -f pulse -thread_queue_size 1024 -sample_rate 44100 -channels 1 -i speaker.monitor \
      -f pulse -thread_queue_size 1024 -sample_rate 44100 -channels 1 -i speaker.monitor \
      -map 0 -map 1 -map 2 -vf "scale=${video/x/:}:flags=bicubic" -c:v libx264 -preset superfast -bf 0 -g "$fps" \
      -b:v 2097152 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 1 -t "$seconds" "$work/ffmpeg.mp4" </dev/null || true
    unloaded
    server=$(echo "$(cputime "$xvfb") - $server" | bc)
    read -r user system peak < "$work/ffmpeg.time"
    # the frames it encoded less those it duplicated to keep its frame rate, by its own count
    grabbed=$(awk -F= '$1 == "frame" { f = $2 } $1 == "dup_frames" { d = $2 } END { print (f > d ? f - d : 0) }' \
      "$work/ffmpeg.progress")
    read -r n gap pictures <<< "$(frames "$work/ffmpeg.mp4")"
    printf '%-16s %-8s CPU %s s/s  peak %.1f MiB  frames %d  real %d  distinct %d  gap %d ms  server %s s/s\n' "$screen" ffmpeg \
      "$(per_second "$(echo "$user + $system" | bc)")" "$(echo "$peak / 1024" | bc -l)" "$n" "$grabbed" "$pictures" "$gap" \
      "$(per_second "$server")"
  done
  kill "${shown[@]}" "$xvfb" 2>/dev/null || true
  rm -f "$work/frames.yuv" "$work/silence.pcm"
done
