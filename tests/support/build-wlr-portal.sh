#!/usr/bin/env bash
# Builds the wlroots desktops' screen-cast portal backend for the tests of a
# real compositor, once, into a cache by its version, and prints the
# program's path. The cache is readable by all, since the desktop in the tests
# runs as a user of its own.
#
# Debian 12's xdg-desktop-portal-wlr 0.7.0 starts a cast only when the
# compositor also offers DMA-BUF frames, which a compositor without a GPU
# (sway headless, with the pixman renderer, as the tests run it) never does;
# later versions dropped that condition. Debian's own source of 0.7.0 is
# built here with only that condition removed, so that it streams the
# shared-memory frames it already supports.
set -euo pipefail
version=0.7.0-1
cache=${SCR_TEST_CACHE:-/var/cache/scr-tests}/xdg-desktop-portal-wlr-$version-shm
program=$cache/xdg-desktop-portal-wlr
if [ -x "$program" ]; then
  echo "$program"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's source archive, through apt, without touching the machine's lists:
# the archives that the machine's own apt configuration names, asked for their
# source packages instead.
mkdir -p "$work/lists/partial" "$work/sources"
for file in /etc/apt/sources.list.d/*.sources; do
  if [ -f "$file" ]; then sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$work/sources/$(basename "$file")"; fi
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  if [ -f "$file" ]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >"$work/sources/$(basename "$file" .list).list"
  fi
done
if ! grep -qsE '^(Types: deb-src|deb-src )' "$work"/sources/*; then
  echo "no package archive in the machine's apt configuration (/etc/apt/sources.list, /etc/apt/sources.list.d)" >&2
  exit 1
fi
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
  -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" update -qq >&2
(cd "$work" && apt-get "${apt_options[@]}" source --download-only "xdg-desktop-portal-wlr=$version" >&2)
tar -xf "$work"/xdg-desktop-portal-wlr_*.orig.tar.* -C "$work"
source_dir=$(echo "$work"/xdg-desktop-portal-wlr-*/)
file="$source_dir/src/screencast/screencast.c"
# The DMA-BUF half of the condition, whose three lines become nothing.
perl -0777 -pi -e 's/ \|\|\n\t+\(cast->ctx->state->screencast_version >= 3 &&\n\t+ cast->screencopy_frame_info\[DMABUF\]\.format == DRM_FORMAT_INVALID\)\)/)/' "$file"
if grep -q 'screencopy_frame_info\[DMABUF\].format == DRM_FORMAT_INVALID)) {' "$file"; then
  echo "the condition to remove is still in $file" >&2
  exit 1
fi
meson setup "$work/build" "$source_dir" -Dman-pages=disabled -Dsd-bus-provider=libsystemd >&2
ninja -C "$work/build" >&2
mkdir -p -m 0755 "$cache"
install -m 0755 "$work/build/xdg-desktop-portal-wlr" "$program.new"
cp "$source_dir/wlr.portal" "$cache/wlr.portal"
mv "$program.new" "$program"
echo "$program"
