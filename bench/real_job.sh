#!/usr/bin/env bash
# The real job: an X11 screen that keeps changing (a full-screen window whose
# colour changes 60 times a second) and two sound captures from a PulseAudio
# null sink, recorded by scr-broadcast and by the ffmpeg command line that
# keeps every frame, with the same settings (x11grab, the same output size,
# libx264 superfast without B-frames, 2097152 bit/s, two mono AAC tracks),
# in alternating rounds. Per run: CPU seconds per recorded second, peak
# memory, frames kept and the largest gap between frames, and the display
# server's CPU per recorded second (it copies the screen for every grab);
# and the floor, the encoders alone on the same output, also fed in real time.
#
# A screen given as WIDTHxHEIGHT@FPS:native is recorded at its own size
# instead of 720p. Two settings in the environment:
#   CONTENT  what the screen shows: colour (the default, above), text (a
#            full-screen terminal scrolling numbered lines, the worst case),
#            desktop (a terminal with a blinking cursor, the pointer moving
#            over it and a 480x270 window playing video) or still (the
#            terminal's text, unchanging)
#   LOAD     CPU-bound processes per core (`yes > /dev/null` at normal
#            priority, the load of a parallel build) beside both recorders
#            (not beside the floor); default 0
#
#   bench/real_job.sh [SECONDS] [ROUNDS] [WIDTHxHEIGHT@FPS[:native] ...]   (default 20 3 1170x2532@30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}; rounds=${2:-3}; shift 2 || true
screens=("$@"); ((${#screens[@]})) || screens=(1170x2532@30)
bin=$PWD/build/bin
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/pulse"
export PULSE_SERVER=unix:$work/pulse/native
HOME=$work/pulse XDG_RUNTIME_DIR=$work/pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
  -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" -L "module-null-sink sink_name=speaker" \
  >/dev/null 2>&1 & pids+=($!)

# frames kept and the largest gap (ms) after the first second of a file's video
frames() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk 'NR > 1 && $1 > 1 { gap = ($1 - last) * 1000; if (gap > most) most = gap } { last = $1; n++ } END { printf "%d %.0f", n, most }'
}
# CPU seconds a process has used so far
cputime() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
report() {  # who screen cpu-seconds peak-KiB file server-cpu-seconds
  read -r kept gap <<< "$(frames "$5")"
  awk -v w="$1" -v s="$2" -v c="$3" -v m="$4" -v d="$seconds" -v k="$kept" -v g="$gap" -v x="$6" \
    'BEGIN { printf "%-16s %-8s CPU %.3f s/s  peak %6.1f MiB  frames %5d  largest gap %4d ms  display server %.3f s/s\n", s, w, c / d, m / 1024, k, g, x / d }'
}
# The floor: the encoders alone on the same output, x264 superfast on one
# thread without B-frames and two AAC tracks, as the recorder sets them. Its
# pictures are what the screen shows, pointer included (sharp on a flat
# picture, it costs x264 a quarter more than the colours alone), grabbed
# beforehand by ffmpeg and scaled to the video's size, at the frame rate;
# its sound silence, as the null sink's. Both are read from files, and what
# it costs to read them (a pass that only copies them) is taken out. It is
# measured twice: with the files read as fast as they go, and read at the
# frame rate (-re), as a recorder gets its frames; the second, the floor in
# real time, is what any recorder of the screen pays at the least: x264
# spends more on a frame that comes after a pause than on one that follows
# another at once.
floor_source() {  # display video-size fps
  ffmpeg -v error -y -f x11grab -framerate "$3" -thread_queue_size 1024 -i "$1" -t "$seconds" \
    -vf "scale=${2/x/:}:flags=bicubic:out_color_matrix=bt709:out_range=tv,format=yuv420p" -r "$3" \
    -f rawvideo "$work/frames.yuv" </dev/null
  ffmpeg -v error -y -f lavfi -i "anullsrc=r=44100:cl=mono:d=$seconds" -f s16le "$work/silence.pcm"
}
floor() {  # screen video-size [-re]
  local inputs=(-f rawvideo -pix_fmt yuv420p -s "$2" -r "$fps" ${3:-} -i "$work/frames.yuv"
                -f s16le -ar 44100 -ac 1 ${3:-} -i "$work/silence.pcm" -f s16le -ar 44100 -ac 1 ${3:-} -i "$work/silence.pcm"
                -map 0 -map 1 -map 2)
  /usr/bin/time -f "%U %S" -o "$work/read.time" ffmpeg -v error -y "${inputs[@]}" -c copy -f null -
  /usr/bin/time -f "%U %S" -o "$work/floor.time" ffmpeg -v error -y "${inputs[@]}" -c:v libx264 -preset superfast -bf 0 \
    -b:v 2097152 -threads 1 -c:a aac -b:a 128k -f mp4 "$work/floor.mp4"
  read -r ruser rsystem < "$work/read.time"; read -r user system < "$work/floor.time"
  local who=floor how="x264 and AAC alone on the same output"
  [[ -n ${3:-} ]] && who=floor-rt how="the same, fed at the frame rate"
  awk -v s="$1" -v w="$who" -v h="$how" -v c="$(echo "$user + $system - $ruser - $rsystem" | bc)" -v d="$seconds" \
    'BEGIN { printf "%-16s %-8s CPU %.3f s/s  (%s)\n", s, w, c / d, h }'
  rm -f "$work/floor.mp4"
}
# Starts what the screen shows; the processes' ids in `shown`.
show() {  # display width height
  local scroll='i=0; while :; do i=$((i+1)); echo "line $i: the quick brown fox jumps over the lazy dog $i $i $i"; sleep 0.01; done'
  local text='seq 1 400 | sed "s/^/a line of text that stays where it is: /"; exec sleep infinity'
  shown=()
  case ${CONTENT:-colour} in
    colour) DISPLAY=$1 "$bin/scr_test_window" 0 0 "$2" "$3" 336699 --animate >/dev/null & shown+=($!) ;;
    text) DISPLAY=$1 xterm -geometry 700x250+0+0 -e sh -c "$scroll" & shown+=($!) ;;
    still) DISPLAY=$1 xterm -geometry 700x250+0+0 -e sh -c "$text" & shown+=($!) ;;
    desktop)
      DISPLAY=$1 xterm -geometry 700x250+0+0 -bc -e sh -c "$text" & shown+=($!)
      sleep 0.5
      DISPLAY=$1 ffplay -v error -an -noborder -left 200 -top 200 -f lavfi "testsrc2=size=480x270:rate=30" & shown+=($!)
      (while :; do for x in $(seq 100 40 $(($2 - 100))); do DISPLAY=$1 xdotool mousemove "$x" $(($3 / 2)); sleep 0.05; done; done) &
      shown+=($!) ;;
    *) echo "CONTENT is colour, text, desktop or still, not '$CONTENT'" >&2; exit 2 ;;
  esac
}
load=()
loaded() {  # starts LOAD processes per core
  for _ in $(seq $((${LOAD:-0} * $(nproc)))); do yes >/dev/null & load+=($!); done
}
unloaded() { ((${#load[@]})) && kill "${load[@]}" 2>/dev/null; load=(); }
trap 'unloaded; cleanup' EXIT
display=97
for screen in "${screens[@]}"; do
  recorded_size=720p
  [[ $screen == *:native ]] && { recorded_size=native; screen=${screen%:native}; }
  size=${screen%@*}; fps=${screen#*@}; width=${size%x*}; height=${size#*x}
  display=$((display + 1))
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 & xvfb=$!
  sleep 1
  show ":$display" "$width" "$height"
  sleep 1
  # the video size the recorder makes of this screen at --size 720p (the
  # standard size's shorter side, as the host app's settings give), for ffmpeg too
  video=$size
  [[ $recorded_size == native ]] ||
    video=$(XDG_DATA_HOME=$work/probe DISPLAY=":$display" "$bin/scr-host" settings | sed -n "s/.*the X11 display :$display .*-> video \([0-9]*x[0-9]*\).*/\1/p")
  floor_source ":$display" "$video" "$fps"
  # what the display server spends with nobody grabbing (drawing the window)
  # (IDLE_SERVER=0 leaves it out)
  if [[ ${IDLE_SERVER:-1} != 0 ]]; then
    server=$(cputime "$xvfb"); sleep "$seconds"
    awk -v s="$screen" -v x="$(echo "$(cputime "$xvfb") - $server" | bc)" -v d="$seconds" \
      'BEGIN { printf "%-16s %-8s display server without a recorder %.3f s/s\n", s, "idle", x / d }'
  fi
  for round in $(seq "$rounds"); do
    data=$work/data; rm -rf "$data"; mkdir -p "$data"
    XDG_DATA_HOME=$data "$bin/scr-host" settings --fps "$fps" >/dev/null
    server=$(cputime "$xvfb")
    loaded
    /usr/bin/time -f "%U %S %M" -o "$work/ours.time" env XDG_DATA_HOME=$data dbus-run-session -- \
      "$bin/scr-broadcast" --source screen --display ":$display" --size "$recorded_size" --app-audio pulse:speaker.monitor \
      --mic pulse:speaker.monitor --duration "$seconds" --quiet 2>/dev/null || true
    unloaded
    read -r user system peak < "$work/ours.time"
    recording=$(ls "$data"/app-groups/group.scr.recorder/record_screen/*.mp4)
    report ours "$screen" "$(echo "$user + $system" | bc)" "$peak" "$recording" "$(echo "$(cputime "$xvfb") - $server" | bc)"
    floor "$screen" "$video"
    floor "$screen" "$video" -re
    server=$(cputime "$xvfb")
    loaded
    /usr/bin/time -f "%U %S %M" -o "$work/ffmpeg.time" ffmpeg -v error -y \
      -f x11grab -framerate "$fps" -thread_queue_size 1024 -i ":$display" \
      -f pulse -thread_queue_size 1024 -sample_rate 44100 -channels 1 -i speaker.monitor \
      -f pulse -thread_queue_size 1024 -sample_rate 44100 -channels 1 -i speaker.monitor \
      -map 0 -map 1 -map 2 -vf "scale=${video/x/:}:flags=bicubic" -c:v libx264 -preset superfast -bf 0 \
      -b:v 2097152 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 1 -t "$seconds" "$work/ffmpeg.mp4" </dev/null || true
    unloaded
    read -r user system peak < "$work/ffmpeg.time"
    report ffmpeg "$screen" "$(echo "$user + $system" | bc)" "$peak" "$work/ffmpeg.mp4" "$(echo "$(cputime "$xvfb") - $server" | bc)"
  done
  kill "${shown[@]}" "$xvfb" 2>/dev/null || true
  rm -f "$work/frames.yuv" "$work/silence.pcm"
done
