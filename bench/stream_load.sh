#!/usr/bin/env bash
# What live streams cost beside the recording: the built-in test source
# (1170x2532 scaled to 720x1556, 30 frames a second, two tones) recorded for
# SECONDS, alone, with one stream (nginx's RTMP module) and with two (RTMP
# and an SRT listener), RUNS times each, every server on the loopback in a
# folder of its own. Prints per run the broadcast's CPU time per recorded
# second and its peak memory, as its summary line gives them, and what the
# servers received.
#
#   bench/stream_load.sh [SECONDS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
runs=${2:-3}
bin=build/bin
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
port() { python3 -c 'import socket,sys; s=socket.socket(type=int(sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
rtmp=$(port 1) srt=$(port 2)
mkdir -p "$work/rtmp/received" "$work/rtmp/temp"
cat >"$work/rtmp/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; pid $work/rtmp/nginx.pid; error_log $work/rtmp/error.log;
events { worker_connections 64; }
rtmp { access_log $work/rtmp/access.log; server { listen 127.0.0.1:$rtmp; application live { live on; record all; record_path $work/rtmp/received; record_unique on; } } }
CONF
nginx -p "$work/rtmp" -c "$work/rtmp/nginx.conf" -e "$work/rtmp/error.log" & pids+=($!)
sleep 0.5
export XDG_DATA_HOME="$work/data"
echo "$(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); $(date +%Y-%m-%d); ${seconds} s a run"
for streams in 0 1 2; do
  for ((run = 1; run <= runs; ++run)); do
    options=()
    if ((streams >= 1)); then options+=(--stream "rtmp://127.0.0.1:$rtmp/live/bench$streams$run"); fi
    if ((streams >= 2)); then
      srt-live-transmit -a no -q "srt://127.0.0.1:$srt?mode=listener" file://con >"$work/srt.ts" 2>/dev/null & pids+=($!)
      sleep 0.3
      options+=(--stream "srt://127.0.0.1:$srt")
    fi
    summary=$("$bin/scr-broadcast" --source test --duration "$seconds" "${options[@]}" 2>&1 | grep "scr-broadcast: saved" || true)
    cpu=$(sed -n 's/.*CPU \([0-9.]*\) s.*/\1/p' <<<"$summary")
    peak=$(sed -n 's/.*peak memory \([0-9.]*\) MiB.*/\1/p' <<<"$summary")
    got=$(du -ch "$work"/rtmp/received/bench$streams$run* 2>/dev/null | tail -1 | cut -f1 || true)
    ((streams >= 2)) && got="$got RTMP, $(du -h "$work/srt.ts" | cut -f1) SRT"
    printf "streams %d run %d: CPU %.3f s a second, peak %s MiB%s\n" "$streams" "$run" \
      "$(bc -l <<<"$cpu / $seconds")" "$peak" "$( ((streams)) && echo "; received $got" )"
    rm -rf "$work/data"
  done
done
