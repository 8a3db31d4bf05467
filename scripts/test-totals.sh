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

# Keeps what each failed test of a run printed, from ctest's own log of the run, for
# scripts/test.sh to show again at its end, where a long log's reader looks first (a file beside
# the totals; nothing when VELMOR_TEST_TOTALS is unset). At most the last 80 lines of each.
# Usage: keep_failed_output BUILD_DIR LABEL
keep_failed_output() {
  [ -n "${VELMOR_TEST_TOTALS:-}" ] || return 0
  local dir=$1/Testing/Temporary label=$2 name
  [ -s "$dir/LastTestsFailed.log" ] || return 0
  while IFS= read -r line; do
    name=${line#*:}
    {
      echo "---- $label: $name"
      awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { inside = (substr($0, index($0, "Test: ") + 6) == name) }
        inside { print }
        inside && $0 ~ /" end time: / { inside = 0 }
      ' "$dir/LastTest.log" | tail -n 80
    } >>"$VELMOR_TEST_TOTALS.failed"
  done <"$dir/LastTestsFailed.log"
}
