#!/usr/bin/env bash
# Runs a GoogleTest binary in JOBS processes, each one shard of its tests, and fails when any
# shard fails. For the sanitizer trees: a process per test (as ctest runs them) pays the
# sanitizer's start-up of a large binary once per test, which on two cores is most of the time.
#   scripts/unit_shards.sh BINARY JOBS
set -euo pipefail
binary=$1 jobs=$2
[ "$jobs" -ge 1 ] || jobs=1
logs=$(mktemp -d)
pids=()
for ((i = 0; i < jobs; i++)); do
  # A hung test must not hang the test command: each shard has a bound of its own.
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i timeout -k 10 "${CVN_SHARD_TIMEOUT:-1800}" "$binary" --gtest_brief=1 >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
rc=0
for ((i = 0; i < jobs; i++)); do
  if ! wait "${pids[$i]}"; then
    rc=1
    echo "-- shard $i of $jobs failed; the end of its output:"
    tail -n 200 "$logs/$i.log"
  fi
done
passed=$(grep -h "PASSED" "$logs"/*.log | grep -o "[0-9]\+ test" | awk '{s += $1} END {print s + 0}')
echo "$(basename "$binary"): $passed tests passed in $jobs shards"
rm -rf "$logs"
exit "$rc"
