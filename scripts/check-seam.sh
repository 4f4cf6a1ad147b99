#!/usr/bin/env bash
# The recorder's core (src/recording, src/app_group) sees the platform only
# through its interfaces: no FFmpeg, SQLite or sd-bus header, and no class of
# their real implementations. Fails, naming each line, when that is broken.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='#include *[<"](libav[a-z]*/|libsw[a-z]*/|sqlite3\.h|systemd/)|\b(Sqlite|FFmpeg|Dbus|Freedesktop)[A-Za-z]*\b'
if grep -rnE "$pattern" src/recording src/app_group; then
  echo "check-seam: the core reaches past the platform's interfaces (lines above)" >&2
  exit 1
fi
echo "check-seam: the core uses the platform's interfaces only"
