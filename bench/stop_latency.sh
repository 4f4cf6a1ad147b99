#!/usr/bin/env bash
# Stop latency: from the host's stop request to state 4 in the store and to
# the success signal, for recordings of the given lengths (default 10 and 60
# seconds). Runs on a private session bus and a temporary data folder.
#
#   bench/stop_latency.sh [SECONDS ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
lengths=("$@")
((${#lengths[@]})) || lengths=(10 60)

measure() {
  local seconds=$1 data
  data=$(mktemp -d)
  export XDG_DATA_HOME=$data
  local db=$data/app-groups/group.scr.recorder/Library/Preferences/group.scr.recorder.sqlite3
  "$bin/scr-broadcast" 2>/dev/null &
  local recorder=$!
  until [ "$(sqlite3 "$db" "SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'" 2>/dev/null)" = 1 ]; do sleep 0.05; done
  sleep "$seconds"
  # Poll the store in the background while scr-host waits for the signal.
  (
    until [ "$(sqlite3 "$db" "SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'" 2>/dev/null)" = 4 ]; do sleep 0.005; done
    echo "$(date +%s.%N)" > "$data/state4"
  ) &
  local poller=$!
  local start end
  start=$(date +%s.%N)
  "$bin/scr-host" stop --wait 30 >/dev/null
  end=$(date +%s.%N)
  wait "$poller"
  wait "$recorder"
  awk -v s="$seconds" -v a="$start" -v b="$(cat "$data/state4")" -v c="$end" \
    'BEGIN { printf "%5s s recording: stop -> state 4 %.3f s, stop -> success signal %.3f s\n", s, b - a, c - a }'
  rm -rf "$data"
}
export -f measure
export bin
for s in "${lengths[@]}"; do dbus-run-session -- bash -c "measure $s" 2>/dev/null; done
