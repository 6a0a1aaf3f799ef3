#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds, as many at once as
# there are cores; prints a summary.
set -u
dir=${1:-build-fuzz}
seconds=${QV_FUZZ_SECONDS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {  # fuzzer binary; writes $work/<name>.ok or .failed
  local fuzzer=$1 name seeds=()
  name=$(basename "$fuzzer")
  mkdir -p "$work/$name"
  # tests/fuzz/seeds/<name>: inputs each run starts from (read, never written).
  [ -d "$seed_root/$name" ] && seeds=("$seed_root/$name")
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$name/" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    touch "$work/$name.ok"
  else
    touch "$work/$name.failed"
  fi
}
seed_root=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz/seeds
export -f run_one
export work seconds seed_root

find "$dir/tests/fuzz" -maxdepth 1 -name '*_fuzz' -type f -perm -u+x | sort |
  xargs -r -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {}

passed=0 failed=0
for fuzzer in $(find "$dir/tests/fuzz" -maxdepth 1 -name '*_fuzz' -type f -perm -u+x | sort); do
  name=$(basename "$fuzzer")
  if [ -e "$work/$name.ok" ]; then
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
