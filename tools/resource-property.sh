#!/usr/bin/env bash
# Long run of the resource-table property test: the indexed tables against the
# plain-scan reference model, with fresh seeds. CI runs one fixed seed only.
#   tools/resource-property.sh [build-dir] [seeds] [rounds-per-seed]
# A failing seed is printed; rerun it with QV_RESOURCE_SEED=<seed>.
set -u
dir=${1:-build}
seeds=${2:-50}
rounds=${3:-500}
test=$dir/tests/unit_tunnel
[ -x "$test" ] || { echo "no $test: build the unit_tunnel target first"; exit 2; }
base=${QV_RESOURCE_SEED:-$(date +%s)}
for ((i = 0; i < seeds; i++)); do
  seed=$((base + i))
  if ! QV_RESOURCE_SEED=$seed QV_RESOURCE_ROUNDS=$rounds "$test" \
       --gtest_filter='ResourceReference.*' --gtest_brief=1 >/tmp/resource-property.$$ 2>&1; then
    echo "resource property: seed $seed FAILED"
    tail -30 /tmp/resource-property.$$
    rm -f /tmp/resource-property.$$
    exit 1
  fi
done
rm -f /tmp/resource-property.$$
echo "resource property: $seeds seeds x $rounds rounds agree (first seed $base)"
