#!/usr/bin/env bash
# The main job: records a few seconds of the built-in test source into the app
# group's "record_screen" folder, then says where the file is and what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null

seconds=${1:-5}
bin=build/bin
run() {
  "$bin/scr-broadcast" --source test --duration "$seconds"
  echo
  "$bin/scr-host" status
  container=$("$bin/scr-host" status --json | sed -n 's/.*"container": "\(.*\)".*/\1/p')
  file=$(ls -t "$container/record_screen/"*.mp4 | head -n 1)
  echo
  echo "Saved recording: $file"
  ffprobe -v error -show_entries format=duration,size:stream=index,codec_name,width,height,sample_rate,channels,nb_frames \
    -of compact=p=0 "$file"
}
# A session bus carries the stop request and the notices; start a private one
# when there is none, without starting services on demand (a notification
# server installed for a desktop cannot show anything without one).
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then run; else
  export -f run; export bin seconds
  dbus-run-session --config-file="$PWD/tests/support/test-bus.conf" -- bash -c run
fi
