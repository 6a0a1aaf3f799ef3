#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds; prints a summary.
set -u
dir=${1:-build-fuzz}
seconds=${QV_FUZZ_SECONDS:-10}
passed=0 failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for fuzzer in "$dir"/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  mkdir -p "$work/$name"
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -artifact_prefix="$work/$name/" \
       "$work/$name" >"$work/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | awk '{print $2}') runs)"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FAILED"
    tail -40 "$work/$name.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed = 0 ]
