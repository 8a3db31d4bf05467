#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: a Wine prefix made for this run alone (wineboot -i),
# its Wine server started first and kept up for the whole run (without it every test program
# waits about 2.4 s for a server to start, and reads of a pipe hang), ended at the end.
# Usage: scripts/run-tests-windows.sh [BUILD_DIR] [CTEST_ARGS...]   (default build/windows)
set -euo pipefail
build_dir=${1:-build/windows}
shift || true
scratch=$(mktemp -d)
export WINEPREFIX=$scratch/prefix VELMOR_WINEPREFIX=$scratch/prefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d;winebrowser.exe=d"
unset DISPLAY
xvfb=""
finish() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap finish EXIT
started=$SECONDS

# The display of the tests that make windows (scripts/wine-run-display.sh): a private Xvfb for
# the run, on the first free display, which it names once it takes clients. The prefix's desktop
# process (which holds the tray) starts with the prefix and stays on the display it met then, so
# the prefix is made on this display.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" </dev/null \
  >/dev/null 2>&1 &
xvfb=$!
if ! read -r display <"$scratch/display"; then
  echo "run-tests-windows: the tests' Xvfb did not start" >&2
  exit 1
fi
export VELMOR_TEST_DISPLAY=:$display
# The server runs in the prefix folder, which must be there before it starts.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
DISPLAY=$VELMOR_TEST_DISPLAY wineboot -i </dev/null >/dev/null 2>&1
echo "run-tests-windows: Wine prefix ready in $((SECONDS - started)) s"
log=$scratch/ctest.log
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 "$@" | tee "$log" ||
  status=$?
. "$(dirname "$0")/test-totals.sh"
add_test_totals "$log"
[ "$status" -eq 0 ] || keep_failed_output "$build_dir" "$(basename "$build_dir")"
exit "$status"
