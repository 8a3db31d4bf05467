#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plain, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
totals=$(mktemp)
trap 'rm -f "$totals"' EXIT
export VELMOR_TEST_TOTALS=$totals
bash scripts/build.sh plain
bash scripts/run-tests.sh build/plain
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/run-tests.sh build/asan
bash scripts/fuzz.sh "${VELMOR_FUZZ_SECONDS:-60}"

read -r total failed < <(awk '{t += $1; f += $2} END {print t + 0, f + 0}' "$totals")
echo "tests: $((total - failed)) passed, $failed failed"
