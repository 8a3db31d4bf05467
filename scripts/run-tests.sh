#!/usr/bin/env bash
# Runs one build's tests inside a private session bus with an unlocked gnome-keyring, so that the
# credential-store integration test meets a real Secret Service. HOME is a fresh folder: a reused
# keyring with another password would bring up a prompt.
# Usage: scripts/run-tests.sh BUILD_DIR [CTEST ARGS...]   (say, -R NAME to run some of them)
set -euo pipefail
build_dir=$1
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" NO_AT_BRIDGE=1 VELMOR_TEST_KEYRING=1
unset DISPLAY
log="$home/ctest.log"
status=0
dbus-run-session -- sh -c '
  echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  build_dir=$1
  shift
  exec ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 "$@"
' sh "$build_dir" "$@" 2> >(grep -v "Failed to set fd limit" >&2) | tee "$log" || status=$?
. "$(dirname "$0")/test-totals.sh"
add_test_totals "$log"
[ "$status" -eq 0 ] || keep_failed_output "$build_dir" "$(basename "$build_dir")"
exit "$status"
