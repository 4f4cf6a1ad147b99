#!/usr/bin/env bash
# Stop latency, for recordings of the given lengths (default 10 and 60
# seconds): from a running host's stop request (the signal scr-host posts,
# sent here by dbus-send) to state 4 in the store; and from starting
# `scr-host stop --wait` to state 4 and to the success signal, which adds
# scr-host's own start. Each on a recording of its own, on a private session
# bus and a temporary data folder.
#
#   bench/stop_latency.sh [SECONDS ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
lengths=("$@")
((${#lengths[@]})) || lengths=(10 60)

measure() {
  local seconds=$1 how=$2 data
  data=$(mktemp -d)
  export XDG_DATA_HOME=$data
  local db=$data/app-groups/group.scr.recorder/Library/Preferences/group.scr.recorder.sqlite3
  "$bin/scr-broadcast" --source test 2>/dev/null &
  local recorder=$!
  until [ "$(sqlite3 "$db" "SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'" 2>/dev/null)" = 1 ]; do sleep 0.05; done
  sleep "$seconds"
  # Poll the store in the background while scr-host waits for the signal:
  # one process on one connection, every millisecond. (A new sqlite3 every
  # 5 ms took CPU from the finish and saw state 4 up to 35 ms late.)
  python3 - "$db" "$data/state4" "$data/polling" <<'POLL' &
import sqlite3, sys, time
store = sqlite3.connect(sys.argv[1], timeout=5)
query = "SELECT value FROM defaults WHERE key='SCR_RECORD_SCREEN_STATE'"
open(sys.argv[3], "w").close()
while True:
    try:
        row = store.execute(query).fetchone()
    except sqlite3.OperationalError:
        row = None
    if row and str(row[0]) == "4":
        break
    time.sleep(0.001)
with open(sys.argv[2], "w") as out:
    out.write("%.6f" % time.time())
POLL
  local poller=$!
  until [ -e "$data/polling" ]; do sleep 0.01; done
  local start end
  start=$(date +%s.%N)
  if [ "$how" = request ]; then
    dbus-send --session --type=signal /scr/recorder/darwin scr.recorder.Darwin.Notification \
      string:SCR_RECORD_SCREEN_NOTI_STOP
    wait "$poller"
    awk -v s="$seconds" -v a="$start" -v b="$(cat "$data/state4")" \
      'BEGIN { printf "%5s s recording: stop request -> state 4 %.3f s\n", s, b - a }'
  else
    "$bin/scr-host" stop --wait 30 >/dev/null
    end=$(date +%s.%N)
    wait "$poller"
    awk -v s="$seconds" -v a="$start" -v b="$(cat "$data/state4")" -v c="$end" \
      'BEGIN { printf "%5s s recording: scr-host stop -> state 4 %.3f s, -> success signal %.3f s\n", s, b - a, c - a }'
  fi
  wait "$recorder"
  rm -rf "$data"
}
export -f measure
export bin
for s in "${lengths[@]}"; do
  for how in request scr-host; do dbus-run-session -- bash -c "measure $s $how" 2>/dev/null; done
done
