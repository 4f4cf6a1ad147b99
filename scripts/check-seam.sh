#!/usr/bin/env bash
# The layers keep to their seams. Fails, naming each line, when:
#   - a file includes one of a higher room than its own (the table below);
#   - two files include each other (a header and its .cpp count as one file);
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

# The rooms, from low to high. A file may include the files of its own room
# and of lower ones. A path is in the first room whose folder holds it (so a
# room inside another comes before it). tests/ and bench/ are in no room and
# may include anything.
rooms='
  0  src/platform/foundation  the ground floor: errors, files, the store, the log seam, the override slots
  1  src/platform             the phone services over FFmpeg, SQLite and sd-bus
  2  src/app_group            the core: the app group channel
  2  src/recording            the core: SampleHandler
  3  src/host_apps            what the host apps and the broadcast host share: the contract and its names
  4  src/capture              where samples come from: test, file, X11, portal, PulseAudio
  5  src/host                 the broadcast host program
  6  src/entry                scr-broadcast
  6  app                      scr-recorder, the window
  6  tools                    scr-host and the notice helper
'
failed=0

# "file included-file" for every quoted include in the rooms whose file is
# found: beside the including file, under src/, or from the top of the tree.
room_folders=$(awk 'NF >= 2 {print $2}' <<<"$rooms")
scanned=$(for folder in $room_folders; do [ -d "$folder" ] && echo "${folder%%/*}"; done | sort -u)
includes=$(
  grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' $scanned --include='*.h' --include='*.cpp' |
    sed -E 's/^([^:]+):[^"]*"([^"]+)".*/\1 \2/' |
    while read -r file included; do
      for candidate in "$(dirname "$file")/$included" "src/$included" "$included"; do
        if [ -f "$candidate" ]; then
          echo "$file $(realpath --relative-to=. "$candidate")"
          break
        fi
      done
    done
)

# Includes from a lower room up to a higher one, and files in no room.
if ! awk -v rooms="$rooms" '
  BEGIN {
    n = split(rooms, lines, "\n")
    for (i = 1; i <= n; i++) if (split(lines[i], f, " ") >= 2) { count++; folder[count] = f[2]; rank[count] = f[1] }
  }
  function room(path,   i) {
    for (i = 1; i <= count; i++) if (index(path, folder[i] "/") == 1) return i
    return 0
  }
  {
    from = room($1); to = room($2)
    if (!from) { if (!told[$1]++) { print "check-seam: " $1 " is in no room of the table in scripts/check-seam.sh"; bad = 1 } }
    else if (to && rank[to] > rank[from]) {
      print "check-seam: " $1 " (" folder[from] ") includes " $2 ", of the higher room " folder[to]; bad = 1
    }
  }
  END { exit bad }' <<<"$includes"; then
  failed=1
fi

# Pairs of files that include each other, a header and its .cpp taken as one.
circles=$(awk '
  { a = $1; b = $2; sub(/\.[a-z]+$/, "", a); sub(/\.[a-z]+$/, "", b); if (a != b) edge[a " " b] = 1 }
  END { for (e in edge) { split(e, p, " "); if (p[1] < p[2] && ((p[2] " " p[1]) in edge)) print p[1], p[2] } }
' <<<"$includes" | sort)
if [ -n "$circles" ]; then
  sed 's/^\(.*\) \(.*\)$/check-seam: \1 and \2 include each other/' <<<"$circles"
  failed=1
fi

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
echo "check-seam: includes point down the rooms and none run in a circle; the core uses the platform's interfaces only, the platform holds no capture code and prints only through the log seam, and the host apps include no capture code"
