#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus for its share of the
# total time. A crash or a sanitizer report fails the run. Usage: scripts/fuzz.sh [TOTAL_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-60}
bash scripts/build.sh fuzz
# Each target sits in a `fuzz/` folder of the build mirroring its source folder, where its seed
# corpus is `corpus/<name>/`.
mapfile -t fuzzers < <(find build/fuzz -path '*/fuzz/*_fuzzer' -type f -perm -u+x | sort)
[ "${#fuzzers[@]}" -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }
seconds=$((total / ${#fuzzers[@]}))
[ "$seconds" -ge 1 ] || seconds=1
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  folder=$(dirname "${fuzzer#build/fuzz/}")
  seeds="$folder/corpus/${name%_fuzzer}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  set +e
  "$fuzzer" -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" 2>&1 | tail -n 12
  rc=${PIPESTATUS[0]}
  set -e
  rm -rf "$work"
  [ "$rc" -eq 0 ] || { echo "fuzz: $name failed" >&2; exit 1; }
done
