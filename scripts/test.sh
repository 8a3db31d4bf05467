#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plain, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows build under Wine when asked, then the fuzz targets
# for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
totals=$(mktemp)
logs=$(mktemp -d)
trap 'rm -rf "$totals" "$logs"' EXIT
export VELMOR_TEST_TOTALS=$totals

# A test run mostly waits (the real program under Xvfb, the browser, servers starting), so the
# next build compiles beside it, at a lower priority: the tests keep the processors they ask
# for and the build takes the rest. A run beside a build writes to a log of its own, shown
# whole when it ends; a stage that fails fails the command once the others have ended.
failed=()
in_background() {  # in_background NAME COMMAND...: starts a stage; its pid is $!
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
}
finish() {  # finish NAME PID: waits for a stage from in_background and shows its log
  local status=0
  wait "$2" || status=$?
  echo "=== $1 ==="
  cat "$logs/$1.log"
  [ "$status" -eq 0 ] || failed+=("$1")
}
beside() {  # beside NAME COMMAND...: a build that runs beside a test run
  local name=$1
  shift
  nice -n 10 "$@" || failed+=("$name")
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    bash scripts/run-tests.sh build/asan
}

bash scripts/build.sh plain
in_background plain-tests bash scripts/run-tests.sh build/plain
plain_tests=$!
beside asan-build bash scripts/build.sh asan
finish plain-tests "$plain_tests"
if [[ " ${failed[*]} " != *" asan-build "* ]]; then
  in_background asan-tests asan_tests
  asan_tests_pid=$!
  # The fuzz targets build beside the sanitizer tests and run after them, alone.
  beside fuzz-build bash scripts/build.sh fuzz
  finish asan-tests "$asan_tests_pid"
fi
# The Windows build under Wine (VELMOR_TEST_WINDOWS=1); its libraries are cross-built once into a
# cache outside the checkout.
if [ "${VELMOR_TEST_WINDOWS:-0}" = 1 ]; then
  { bash scripts/build.sh windows && bash scripts/run-tests-windows.sh build/windows; } ||
    failed+=(windows)
fi
bash scripts/fuzz.sh "${VELMOR_FUZZ_SECONDS:-60}" || failed+=(fuzz)

read -r total failed_tests < <(awk '{t += $1; f += $2} END {print t + 0, f + 0}' "$totals")
echo "tests: $((total - failed_tests)) passed, $failed_tests failed"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
