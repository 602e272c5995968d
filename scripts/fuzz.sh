#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded time.
#   scripts/fuzz.sh [TOTAL_SECONDS]   the total is shared evenly by the targets (default 240)
#   CVN_FUZZ_EACH=SECONDS             gives every target that long instead (scripts/fuzz_long.sh)
#   CVN_FUZZ_ONLY=NAME                runs only fuzz_NAME
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-240}
root=$(pwd)
source scripts/trees.sh
cvn_configure_fuzz
cmake --build build/fuzz -j "$(cvn_build_jobs)"
targets=()
for target in build/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  [ -n "${CVN_FUZZ_ONLY:-}" ] && [ "$(basename "$target")" != "fuzz_$CVN_FUZZ_ONLY" ] && continue
  targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target built" >&2; exit 1; }
seconds=${CVN_FUZZ_EACH:-$(( total / ${#targets[@]} ))}
[ "$seconds" -ge 1 ] || seconds=1
# The targets run side by side, one per core: the total stays the CPU time they get.
jobs=$(nproc)
run_target() {
  local target=$1 name corpus seeds args
  name=$(basename "$target")
  corpus="build/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/${name#fuzz_}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=0 -artifact_prefix=build/fuzz/ "${args[@]}" 2>build/fuzz/$name.log \
    || { echo "fuzz: $name failed"; tail -n 60 build/fuzz/$name.log; return 1; }
  echo "fuzz: $name ${seeds:+seeded, }${seconds}s: $(tail -n 1 build/fuzz/$name.log)"
}
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
