#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plain, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows build under Wine, then the fuzz targets for a
# bounded time. VELMOR_TEST_WINDOWS=0 leaves the Windows build and its suite out.
#
# The test runs mostly wait (the real program under Xvfb, the browser suites, servers starting),
# so the next builds run beside them on the cores they leave idle: under the idle scheduling
# class, which the kernel serves only when nothing else wants a core, so the tests run as they
# would alone. The Windows build's libraries build beside the package installs, the sanitizer
# build beside the plain tests, the fuzz and Windows builds beside the sanitizer tests; whatever
# of a build is left when its tests end then has the whole machine. Every stage runs even when
# an earlier one failed, and the command fails at the end if any did.
set -euo pipefail
cd "$(dirname "$0")/.."
windows=${VELMOR_TEST_WINDOWS:-1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export VELMOR_TEST_TOTALS=$scratch/totals
touch "$VELMOR_TEST_TOTALS"
failures=()

clock() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
# Runs a command in the idle scheduling class, its output into a log that is shown when it ends,
# with the times it began and ended (from the command's start).
background() {
  local name=$1
  shift
  local began=$SECONDS status=0
  chrt --idle 0 "$@" >"$scratch/$name.log" 2>&1 || status=$?
  echo "$(clock "$began") $(clock $SECONDS)" >"$scratch/$name.times"
  return "$status"
}
# Waits for a background stage and shows its output; notes a failure.
finish() {
  local name=$1 pid=$2 status=0
  wait "$pid" || status=$?
  local times
  read -r -a times <"$scratch/$name.times"
  echo "== $name (beside the tests, from ${times[0]} to ${times[1]})"
  cat "$scratch/$name.log"
  [ "$status" -eq 0 ] || failures+=("$name (exit $status)")
  return "$status"
}
stage() {
  local name=$1 began=$SECONDS status=0
  shift
  echo "== $name (at $(clock $SECONDS))"
  "$@" || status=$?
  echo "== $name took $(clock $((SECONDS - began)))"
  [ "$status" -eq 0 ] || { failures+=("$name (exit $status)"); return 1; }
}

if [ "$windows" = 1 ]; then
  # The Windows build's libraries (scripts/windows-deps.sh) build from the start, beside the
  # installs of everything else, which mostly wait on the network and the disk.
  bash scripts/setup.sh windows-libraries
  background "windows libraries" bash scripts/windows-deps.sh &
  windows_libraries=$!
  bash scripts/setup.sh windows
else
  bash scripts/setup.sh
fi

stage "plain build" bash scripts/build.sh plain || true
background "sanitizer build" bash scripts/build.sh asan &
asan_build=$!
if [ ${#failures[@]} -eq 0 ]; then
  stage "plain tests" bash scripts/run-tests.sh build/plain || true
fi

asan_built=1
finish "sanitizer build" "$asan_build" || asan_built=0
background "fuzz build" bash scripts/build.sh fuzz &
fuzz_build=$!
if [ "$windows" = 1 ]; then
  # Its libraries are cross-built once into a cache outside the checkout; any the early build
  # has not finished yet are waited for.
  background "windows build" bash scripts/build.sh windows &
  windows_build=$!
fi
if [ "$asan_built" = 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    stage "sanitizer tests" bash scripts/run-tests.sh build/asan || true
fi

if finish "fuzz build" "$fuzz_build"; then
  stage "fuzzing" bash scripts/fuzz.sh "${VELMOR_FUZZ_SECONDS:-60}" || true
fi
if [ "$windows" = 1 ]; then
  finish "windows libraries" "$windows_libraries" || true
fi
if [ "$windows" = 1 ] && finish "windows build" "$windows_build"; then
  stage "windows tests" bash scripts/run-tests-windows.sh build/windows || true
fi

read -r total failed < <(awk '{t += $1; f += $2} END {print t + 0, f + 0}' "$VELMOR_TEST_TOTALS")
echo "tests: $((total - failed)) passed, $failed failed, in $(clock $SECONDS)"
if [ -s "$VELMOR_TEST_TOTALS.failed" ]; then
  echo "== what the failed tests printed"
  cat "$VELMOR_TEST_TOTALS.failed"
fi
if [ ${#failures[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failures[@]}" >&2
  exit 1
fi
