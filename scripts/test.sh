#!/usr/bin/env bash
# The whole test run: installs and builds what is missing, then runs every
# test on a private D-Bus session bus with a temporary XDG_DATA_HOME, so the
# user's own bus and recordings are never touched. Then runs the concurrency
# tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
SCR_TARGET=scr_unit_tests scripts/setup.sh build-tsan -DSCR_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug

export SCR_TEST_DATA_ROOT
SCR_TEST_DATA_ROOT=$(mktemp -d)
trap 'rm -rf "$SCR_TEST_DATA_ROOT"' EXIT
export XDG_DATA_HOME="$SCR_TEST_DATA_ROOT/data"

echo "== tests (private session bus) =="
dbus-run-session -- ctest --test-dir build --output-on-failure -j2
echo "== concurrency tests under ThreadSanitizer =="
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  dbus-run-session -- ctest --test-dir build-tsan --output-on-failure -L concurrency
echo "All tests passed."
