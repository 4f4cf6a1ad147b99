#!/usr/bin/env bash
# The two screen sources side by side at 1920x1080, 30 frames a second:
# the Wayland portal's PipeWire stream (a real PipeWire with WirePlumber, the
# real portal frontend and the tests' screen-cast backend, whose picture has
# a moving square) and the X11 source on an Xvfb screen of the same size
# (four coloured windows and the pointer). Alternating rounds of SECONDS each;
# prints CPU seconds per recorded second and the recorder's peak memory, as
# its own summary gives them.
#
#   bench/screen_sources.sh [SECONDS] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
rounds=${2:-3}
bin=$PWD/build/bin
work=$(mktemp -d)
export SCR_BENCH_WORK=$work SCR_BENCH_BIN=$bin SCR_BENCH_SECONDS=$seconds SCR_BENCH_ROUNDS=$rounds

dbus-run-session --config-file=tests/support/test-bus.conf -- bash -c '
set -u
work=$SCR_BENCH_WORK bin=$SCR_BENCH_BIN
export XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$XDG_RUNTIME_DIR" "$work/portals" && chmod 700 "$XDG_RUNTIME_DIR"
pipewire >/dev/null 2>&1 & sleep 0.5
wireplumber >/dev/null 2>&1 &
/usr/libexec/xdg-permission-store >/dev/null 2>&1 &
"$bin/scr_test_portal" org.scr.TestPortal --size 1920x1080 --fps 30 >/dev/null 2>&1 &
printf "[portal]\nDBusName=org.scr.TestPortal\nInterfaces=org.freedesktop.impl.portal.ScreenCast\nUseIn=scrtest\n" > "$work/portals/scrtest.portal"
sleep 1
XDG_DESKTOP_PORTAL_DIR=$work/portals XDG_CURRENT_DESKTOP=scrtest /usr/libexec/xdg-desktop-portal >/dev/null 2>&1 &
Xvfb :97 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
sleep 2
for geometry in "0 0 960 540 ff0000" "960 0 960 540 00ff00" "0 540 960 540 0000ff" "960 540 960 540 ffffff"; do
  DISPLAY=:97 "$bin/scr_test_window" $geometry >/dev/null 2>&1 &
done
sleep 0.5
measure() {  # name options...
  local name=$1; shift
  local line
  line=$("$bin/scr-broadcast" "$@" --mic none --app-audio none --duration "$SCR_BENCH_SECONDS" 2>&1 | tr "\r" "\n" | grep "scr-broadcast: saved" || true)
  local cpu=$(sed -n "s/.*CPU \([0-9.]*\) s.*/\1/p" <<< "$line") memory=$(sed -n "s/.*peak memory \([0-9.]*\) MiB.*/\1/p" <<< "$line")
  local kept=$(sed -n "s/.*kept \([0-9]*\),.*/\1/p" <<< "$line")
  awk -v n="$name" -v c="$cpu" -v s="$SCR_BENCH_SECONDS" -v m="$memory" -v k="$kept" \
    "BEGIN { printf \"%-8s CPU %.3f s per recorded second, peak memory %s MiB, frames kept %s\n\", n, c / s, m, k }"
}
for round in $(seq "$SCR_BENCH_ROUNDS"); do
  measure portal --source portal
  measure x11 --source screen --display :97
done
kill $(jobs -p) 2>/dev/null
'
rm -rf "$work"
