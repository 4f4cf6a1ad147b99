#!/usr/bin/env bash
# The Wayland path (sway headless, its portal backend, PipeWire) against the
# X11 path (Xvfb, shared-memory grabs) at the same size and frame rate, with
# the same content: a full-screen terminal scrolling numbered lines (foot on
# sway, xterm on Xvfb), no sound. Per run: the recorder's CPU per recorded
# second, its peak memory, the frames kept, and the CPU above the encoder's
# floor for the frames kept (see encode_floor). Run as root: sway refuses
# root, so the Wayland desktop runs as the tests' user scr-desktop (made by
# scripts/test.sh), with the backend that tests/support/build-wlr-portal.sh builds.
#
#   bench/wayland_vs_x11.sh [SECONDS] [ROUNDS] [WIDTHxHEIGHT]   (default 15 3 1280x720)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}; rounds=${2:-3}; size=${3:-1280x720}
bin=$PWD/build/bin
backend=$(tests/support/build-wlr-portal.sh 2>/dev/null)
work=$(mktemp -d /tmp/scr-bench-XXXX)
chmod 755 "$work"
cleanup() { pkill -KILL -u scr-desktop 2>/dev/null || true; kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
pids=()
trap cleanup EXIT
scroll='i=0; while :; do i=$((i+1)); echo "line $i: the quick brown fox jumps over the lazy dog $i $i $i"; sleep 0.01; done'

# The two desktops draw the text with their own terminals and fonts, so the
# encoder's share differs with the content: each run's floor is x264 alone
# encoding the frames the recorder kept (decoded, at the same settings, one
# thread), less the decoding; the path's own cost is what lies above it.
encode_floor() {  # file
  local decode encode
  /usr/bin/time -f "%U %S" -o "$work/decode.time" ffmpeg -v error -i "$1" -map 0:v -f null - 2>/dev/null
  /usr/bin/time -f "%U %S" -o "$work/encode.time" ffmpeg -v error -i "$1" -map 0:v -c:v libx264 -preset superfast \
    -bf 0 -b:v 2097152 -threads 1 -f null - 2>/dev/null
  read -r du ds <"$work/decode.time"; read -r eu es <"$work/encode.time"
  echo "$eu + $es - $du - $ds" | bc
}

report() {  # path cpu-seconds peak-KiB file
  local kept floor
  kept=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$4")
  floor=$(encode_floor "$4")
  awk -v p="$1" -v c="$2" -v m="$3" -v k="$kept" -v d="$seconds" -v s="$size" -v f="$floor" \
    'BEGIN { printf "%-8s %-10s CPU %.3f s/s  peak %6.1f MiB  frames %d  encoder floor %.3f s/s  above it %.3f s/s\n",
                    p, s, c / d, m / 1024, k, f / d, (c - f) / d }'
}

# X11: Xvfb and a full-screen xterm.
Xvfb :77 -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 & pids+=($!)
sleep 1
DISPLAY=:77 xterm -geometry 400x200+0+0 -e sh -c "$scroll" & pids+=($!)
sleep 1

# Wayland: sway, its portal backend, the portal, PipeWire, as scr-desktop.
mkdir -p "$work"/{run,config,services,portals,data}
chmod 700 "$work/run"
cat >"$work/config/sway.conf" <<CONF
output HEADLESS-1 resolution $size
default_border none
for_window [app_id="bench"] fullscreen enable
exec foot --app-id bench sh -c '$scroll'
CONF
printf '#!/bin/sh\necho HEADLESS-1\n' >"$work/config/choose"; chmod 755 "$work/config/choose"
printf '[screencast]\nchooser_type=dmenu\nchooser_cmd=%s\n' "$work/config/choose" >"$work/config/xdpw.conf"
cp "$(dirname "$backend")/wlr.portal" "$work/portals/"
sed "s|<listen>.*</listen>|<listen>unix:path=$work/run/bus</listen><servicedir>$work/services</servicedir>|" \
  tests/support/test-bus.conf >"$work/config/bus.conf"
for service in "org.freedesktop.portal.Desktop /usr/libexec/xdg-desktop-portal" \
  "org.freedesktop.impl.portal.PermissionStore /usr/libexec/xdg-permission-store" \
  "org.freedesktop.impl.portal.desktop.wlr $backend -c $work/config/xdpw.conf"; do
  printf '[D-BUS Service]\nName=%s\nExec=%s\n' "${service%% *}" "${service#* }" >"$work/services/${service%% *}.service"
done
# The recorder where the desktop's user may run it.
cp "$bin/scr-broadcast" "$work/scr-broadcast"
chown -R scr-desktop: "$work"
as_user() {
  setpriv --reuid=scr-desktop --regid=scr-desktop --init-groups env -i HOME="$work" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CURRENT_DESKTOP=sway \
    XDG_DESKTOP_PORTAL_DIR="$work/portals" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus" WAYLAND_DISPLAY=wayland-1 "$@"
}
as_user env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
  sway -c "$work/config/sway.conf" >/dev/null 2>&1 &
sleep 1
as_user dbus-daemon --nofork --config-file="$work/config/bus.conf" >/dev/null 2>&1 &
sleep 0.5
as_user pipewire >/dev/null 2>&1 &
sleep 0.5
as_user wireplumber >/dev/null 2>&1 &
sleep 1

for round in $(seq "$rounds"); do
  rm -rf "$work/x11"; mkdir -p "$work/x11"
  /usr/bin/time -f "%U %S %M" -o "$work/x11.time" env XDG_DATA_HOME="$work/x11" dbus-run-session -- \
    "$bin/scr-broadcast" --source screen --display :77 --size native --fps 30 --app-audio none --mic none \
    --duration "$seconds" --quiet 2>/dev/null || true
  read -r user system peak <"$work/x11.time"
  report X11 "$(echo "$user + $system" | bc)" "$peak" "$(ls "$work"/x11/app-groups/*/record_screen/*.mp4)"

  rm -rf "$work/data/app-groups"
  /usr/bin/time -f "%U %S %M" -o "$work/wayland.time" setpriv --reuid=scr-desktop --regid=scr-desktop --init-groups \
    env -i HOME="$work" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus" \
    "$work/scr-broadcast" --source portal --size native --fps 30 --app-audio none --mic none \
    --duration "$seconds" --quiet 2>/dev/null || true
  read -r user system peak <"$work/wayland.time"
  report Wayland "$(echo "$user + $system" | bc)" "$peak" "$(ls "$work"/data/app-groups/*/record_screen/*.mp4)"
done
