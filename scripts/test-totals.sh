# Sourced by the test runners: adds a ctest run's counts, read from its log, to the totals file
# that scripts/test.sh reports at the end (VELMOR_TEST_TOTALS; nothing when it is unset).
# Usage: add_test_totals CTEST_LOG
add_test_totals() {
  [ -n "${VELMOR_TEST_TOTALS:-}" ] || return 0
  local summary failed total
  summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -n 1 || true)
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  echo "${total:-0} ${failed:-0}" >> "$VELMOR_TEST_TOTALS"
}
