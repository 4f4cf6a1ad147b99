#!/usr/bin/env bash
# The whole test run: installs what is missing, checks that the recorder's
# core keeps to the platform's interfaces, then builds twice and runs:
#   - every test (unit, real components, end to end) in a build under
#     AddressSanitizer and UndefinedBehaviorSanitizer, so that every run of the
#     real programs is also checked for memory errors and undefined behaviour;
#   - every test that starts threads again under ThreadSanitizer.
# Tests run with a temporary XDG_DATA_HOME, on private D-Bus session buses
# started from the tests' own configuration (no service activation; each test
# process also starts a bus of its own), so neither the user's bus and
# recordings nor anything installed on the machine take part.
# (scripts/record-demo.sh and the benchmarks use the optimized build in build/.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check-seam.sh
# Both sanitizer builds compile each target's files together (a unity
# build): the headers are parsed once a batch instead of once a file, about
# a third less compile time. Ninja compiles a target's files while the
# libraries it links are still being built, which make does not: half a
# minute less on two cores. A folder another generator made is built anew.
for dir in build-asan build-tsan; do
  grep -qs "CMAKE_GENERATOR:INTERNAL=Ninja" "$dir/CMakeCache.txt" || rm -rf "$dir"
done
scripts/setup.sh build-asan -G Ninja -DSCR_SANITIZE=address -DCMAKE_BUILD_TYPE=None -DCMAKE_UNITY_BUILD=ON
# The ThreadSanitizer build runs beside the first run of the tests, at the
# lowest priority: the tests spend much of their time waiting for
# recordings, and the build takes the cores only while they wait.
tsan_log=$(mktemp)
SCR_JOBS=2 SCR_TARGET=scr_unit_tests nice -n 19 scripts/setup.sh build-tsan -G Ninja -DSCR_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_UNITY_BUILD=ON >"$tsan_log" 2>&1 &
tsan_build=$!

# The real compositor's tests run the desktop as a user of its own (sway
# refuses root), with a screen-cast backend built once and cached.
id scr-desktop >/dev/null 2>&1 ||
  useradd --system --user-group --no-create-home --shell /usr/sbin/nologin scr-desktop
SCR_WLR_PORTAL=$(tests/support/build-wlr-portal.sh)
export SCR_WLR_PORTAL

data_root=$(mktemp -d)
trap 'rm -rf "$data_root" "$tsan_log"' EXIT
export XDG_DATA_HOME="$data_root/data"
# Everything a test needs is provided here, so none may skip for want of it.
export SCR_TESTS_REQUIRE_ALL=1

bus=(dbus-run-session --config-file="$PWD/tests/support/test-bus.conf" --)

echo "== every test, under AddressSanitizer and UndefinedBehaviorSanitizer =="
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "${bus[@]}" ctest --test-dir build-asan --output-on-failure -j2
if ! wait "$tsan_build"; then
  cat "$tsan_log"
  echo "the ThreadSanitizer build failed" >&2
  exit 1
fi
echo "== tests that start threads, under ThreadSanitizer =="
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "${bus[@]}" ctest --test-dir build-tsan --output-on-failure -j2 -L threads
echo "All tests passed."
