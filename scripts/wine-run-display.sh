#!/usr/bin/env bash
# Runs a Windows program under Wine (scripts/wine-run.sh) on an X display that belongs to the
# tests: Wine makes no window at all without one, and the Windows tray, loop window and save
# dialog are windows. The display is VELMOR_TEST_DISPLAY where the test run made one
# (scripts/run-tests-windows.sh: one Xvfb for the whole run, since a Wine prefix has one desktop
# process, which stays on the display it first met); otherwise an Xvfb server started for this
# program alone, on the first free display, and ended afterwards. The user's display is never
# used.
# Usage: scripts/wine-run-display.sh PROGRAM.exe [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${VELMOR_TEST_DISPLAY:-}" ]; then
  DISPLAY=$VELMOR_TEST_DISPLAY exec "$here/wine-run.sh" "$@"
fi
scratch=$(mktemp -d)
xvfb=""
finish() {
  [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap finish EXIT
mkfifo "$scratch/display"
# -displayfd: the server picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" </dev/null \
  >/dev/null 2>&1 &
xvfb=$!
read -r display <"$scratch/display"
DISPLAY=:$display "$here/wine-run.sh" "$@" && status=0 || status=$?
exit "$status"
