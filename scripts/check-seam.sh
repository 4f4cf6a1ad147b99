#!/usr/bin/env bash
# The layers keep to their seams. Fails, naming each line, when:
#   - the recorder's core (src/recording, src/app_group) reaches past the
#     platform's interfaces: an FFmpeg, SQLite or sd-bus header, or a class of
#     their real implementations;
#   - the platform (the phone's services) includes a capture library's header
#     (X11, xcb, PipeWire, PulseAudio): capture lives in src/capture;
#   - platform code prints, where every line goes through the log seam;
#   - a host app includes a capture header (the shared library and the
#     window also none of the broadcast host's): they link no capture code.
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0
core='#include *[<"](libav[a-z]*/|libsw[a-z]*/|sqlite3\.h|systemd/)|\b(Sqlite|FFmpeg|Dbus|Freedesktop)[A-Za-z]*\b'
if grep -rnE "$core" src/recording src/app_group; then
  echo "check-seam: the core reaches past the platform's interfaces (lines above)" >&2
  failed=1
fi
if grep -rnE '#include *[<"](X11/|xcb/|pipewire/|spa/|pulse/)' src/platform; then
  echo "check-seam: the platform includes a capture library (lines above); that belongs in src/capture" >&2
  failed=1
fi
if grep -rnE '\b(f?printf|fputs|puts|perror)\(|std::(cerr|cout|clog)\b' src/platform --include='*.cpp' --include='*.h' |
   grep -v '^src/platform/foundation/Log.cpp:'; then
  echo "check-seam: platform code prints (lines above); use the log seam (platform/foundation/Log.h)" >&2
  failed=1
fi
if grep -rnE '#include *"(capture|host)/' src/host_apps app || grep -rnE '#include *"capture/' tools; then
  echo "check-seam: a host app includes the capture's or the broadcast host's headers (lines above)" >&2
  failed=1
fi
((failed == 0)) || exit 1
echo "check-seam: the core uses the platform's interfaces only, the platform holds no capture code and prints only through the log seam, and the host apps include no capture code"
