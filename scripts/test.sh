#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plain, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows build under Wine when asked, then the fuzz targets
# for a bounded time.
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
# The Windows build under Wine (VELMOR_TEST_WINDOWS=1); its libraries are cross-built once into a
# cache outside the checkout.
if [ "${VELMOR_TEST_WINDOWS:-0}" = 1 ]; then
  bash scripts/build.sh windows
  bash scripts/run-tests-windows.sh build/windows
fi
bash scripts/fuzz.sh "${VELMOR_FUZZ_SECONDS:-60}"

read -r total failed < <(awk '{t += $1; f += $2} END {print t + 0, f + 0}' "$totals")
echo "tests: $((total - failed)) passed, $failed failed"
