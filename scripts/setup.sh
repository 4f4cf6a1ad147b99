#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the
# recorder (skipped when everything is there), then builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make ninja-build pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libxcb1-dev
  libxcb-shm0-dev libxcb-xfixes0-dev libxcb-damage0-dev libpulse-dev  # the X11 screen and the sound
  libsqlite3-dev libsystemd-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg sqlite3 dbus-daemon dbus-bin dbus-session-bus-common
  libpipewire-0.3-dev  # the Wayland screen, through the desktop portal
  xvfb xdotool x11-xserver-utils xauth pulseaudio pulseaudio-utils  # the screen source's tests (xrandr)
  xterm  # the terminal the benchmarks' screens show (bench/real_job.sh)
  pipewire pipewire-bin wireplumber xdg-desktop-portal  # the portal's tests
  pipewire-pulse  # the sound through PipeWire's pulse server, as GNOME records it (the sound tests)
  sway foot meson libinih-dev libwayland-dev wayland-protocols libgbm-dev libdrm-dev  # a real compositor's
  dunst procps  # a real notification server for the notices' test, and pgrep to count its helpers
  strace  # the durability test
  libgtkmm-4.0-dev libgtk-4-bin librsvg2-common at-spi2-core python3-pyatspi gir1.2-atspi-2.0  # the window, its test
  openbox x11-utils xdg-user-dirs  # the window manager its test clicks under (and xwininfo), the desktop's videos folder
  waybar libglib2.0-bin  # a real panel with a tray for the window's icon, and gdbus to ask it
  gnome-shell xdg-desktop-portal-gnome gir1.2-gtk-4.0  # GNOME headless, its portal backend, the tests' picture
  nginx libnginx-mod-rtmp srt-tools)  # the live streams' test servers (RTMP, SRT), run on the loopback by the tests
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j"${SCR_JOBS:-$(nproc)}" ${SCR_TARGET:+--target "$SCR_TARGET"}
