#!/usr/bin/env bash
# The sound people hear, on the real capture path: an Xvfb screen and a sound
# server of its own (PulseAudio with null sinks, or PipeWire with WirePlumber
# and pipewire-pulse), with players that ask for buffers as apps do (a game
# or a browser a few ms, a music player 2 s).
#   - tones: a steady two-tone sound from an app (997 + 1499 Hz) and another
#     from the microphone (313 + 2203 Hz), the app's through a 5 ms or a 2 s
#     player, the microphone's through a 2 s one (a device that hands its
#     sound on in blocks of tens of ms), and how often the players ran out
#     of sound (their own gaps, which the file then holds too); prints, per track, when the sound began in the file, the
#     zero-filled seconds per minute after that, and the phase steps (lost
#     or repeated samples) per minute (build/bin/tone_check);
#   - sync: scr_sync_stimulus flashes the screen and beeps at the same
#     instant; prints the median offset of the sound against the picture,
#     the spread, the drift per minute and the beeps lost
#     (build/bin/sync_offsets), for scr-broadcast and for the ffmpeg
#     command line recording the same screen and the sink's monitor.
#
#   bench/sound_path.sh pulseaudio|pipewire [SECONDS] [SYNC_SECONDS] [CASES] [SYNC_PLAYERS]
#   CASES: any of tones sync (default both); SYNC_PLAYERS: the players'
#   buffers in ms for the sync (default "5 2000"). The drift over 3 minutes:
#   bench/sound_path.sh pulseaudio 0 180 sync 5
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:?pulseaudio or pipewire}
seconds=${2:-30}
sync_seconds=${3:-60}
cases=${4:-tones sync}
sync_players=${5:-5 2000}
bin=${SCR_BIN:-$PWD/build/bin}  # SCR_BIN: another build's programs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SCR_BENCH_LIST=${SCR_BENCH_LIST:-}  # set: every offset too
export SCR_BENCH_WORK=$work SCR_BENCH_BIN=$bin SCR_BENCH_SERVER=$server SCR_BENCH_SECONDS=$seconds \
  SCR_BENCH_SYNC_SECONDS=$sync_seconds SCR_BENCH_CASES=$cases SCR_BENCH_SYNC_PLAYERS=$sync_players

dbus-run-session --config-file=tests/support/test-bus.conf -- bash -c '
set -u
work=$SCR_BENCH_WORK bin=$SCR_BENCH_BIN
export XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if [ "$SCR_BENCH_SERVER" = pipewire ]; then
  pipewire >/dev/null 2>&1 & sleep 0.5
  wireplumber >/dev/null 2>&1 &
  pipewire-pulse >/dev/null 2>&1 & sleep 1.5
  # The microphone: a source of its own, fed by the voice sink.
  pactl load-module module-null-sink sink_name=speaker >/dev/null
  pactl load-module module-null-sink sink_name=voice >/dev/null
  pactl load-module module-remap-source master=voice.monitor source_name=mic >/dev/null
  sleep 0.5
  pactl set-default-sink speaker; pactl set-default-source mic
else
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    -L "module-native-protocol-unix socket=$XDG_RUNTIME_DIR/native auth-anonymous=1" \
    -L "module-null-sink sink_name=speaker" -L "module-null-sink sink_name=voice" >/dev/null 2>&1 &
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/native
  for i in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/native" ] && break; sleep 0.05; done
  pactl set-default-sink speaker; pactl set-default-source voice.monitor
fi
exec 3>&2 2>/dev/null
Xvfb -displayfd 4 -screen 0 640x480x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
for i in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=:$(cat "$work/display")
exec 2>&3
export DISPLAY=$display
saved=$XDG_DATA_HOME/app-groups/group.scr.recorder/record_screen

tone() {  # file seconds f1 f2
  ffmpeg -v error -y -f lavfi -i "aevalsrc=0.15*sin(2*PI*$3*t)+0.15*sin(2*PI*$4*t):s=44100:d=$2" -f s16le -ac 1 "$1"
}
play() {  # latency sink file: a player that says when it runs out of sound
  pacat --verbose --playback --raw --format=s16le --rate=44100 --channels=1 --latency-msec="$1" -d "$2" "$3" \
    >/dev/null 2>"$work/player-$2.log" &
}
underruns() { cat "$work"/player-*.log 2>/dev/null | grep -c "Stream underrun" || true; }
check() {  # file track f1 f2
  ffmpeg -v error -i "$1" -map 0:"$2" -f s16le -ac 1 -ar 44100 - | "$bin/tone_check" "$3" "$4"
}
last() { ls -t "$saved"/*.mp4 | head -1; }

if [[ $SCR_BENCH_CASES == *tones* ]]; then
  tone "$work/app.raw" $((SCR_BENCH_SECONDS + 15)) 997 1499
  tone "$work/mic.raw" $((SCR_BENCH_SECONDS + 15)) 313 2203
  for latency in 5 2000; do
    for mic in pulse none; do
      play "$latency" speaker "$work/app.raw"; app=$!
      play 2000 voice "$work/mic.raw"; voice=$!
      sleep 3  # playing before the recording starts, as apps are
      "$bin/scr-broadcast" --source screen --display "$display" --mic "$mic" --duration "$SCR_BENCH_SECONDS" --quiet
      kill $app $voice; wait $app $voice 2>/dev/null
      file=$(last)
      echo "== $SCR_BENCH_SERVER, ${latency} ms app player, --mic $mic, ${SCR_BENCH_SECONDS} s (the players ran out $(underruns) times)"
      rm -f "$work"/player-*.log
      echo -n "  track 1, the app tone:  "; check "$file" 1 997 1499
      if [ "$mic" = pulse ]; then
        echo -n "  track 1, the mic tone:  "; check "$file" 1 313 2203
        echo -n "  track 2, the mic tone:  "; check "$file" 2 313 2203
      fi
    done
  done
fi

if [[ $SCR_BENCH_CASES == *sync* ]]; then
  for latency in $SCR_BENCH_SYNC_PLAYERS; do
    run=$((SCR_BENCH_SYNC_SECONDS + 4))
    "$bin/scr_sync_stimulus" "$latency" "$((run + 3))" speaker >/dev/null & stimulus=$!
    sleep 3
    "$bin/scr-broadcast" --source screen --display "$display" --mic none --fps 60 --duration "$SCR_BENCH_SYNC_SECONDS" --quiet
    wait $stimulus
    echo "== $SCR_BENCH_SERVER, flash and beep, ${latency} ms player, ${SCR_BENCH_SYNC_SECONDS} s"
    echo -n "  scr-broadcast:       "; "$bin/sync_offsets" "$(last)" 1 ${SCR_BENCH_LIST:+--list}
    "$bin/scr_sync_stimulus" "$latency" "$((run + 3))" speaker >/dev/null & stimulus=$!
    sleep 3
    ffmpeg -v error -y -f x11grab -framerate 60 -i "$display" -f pulse -i speaker.monitor -t "$SCR_BENCH_SYNC_SECONDS" \
      -c:v libx264 -preset ultrafast -c:a aac "$work/ffmpeg.mp4" </dev/null
    wait $stimulus
    echo -n "  ffmpeg command line: "; "$bin/sync_offsets" "$work/ffmpeg.mp4" 1 ${SCR_BENCH_LIST:+--list}
  done
fi
kill $(jobs -p) 2>/dev/null
wait 2>/dev/null
true
'
