#!/usr/bin/env bash
# Sets up the machine and runs every test: the C++ units (plain, then under ASan/UBSan, then
# under TSan), a bounded fuzz run of every fuzz target (CVN_FUZZ_SECONDS in all, default 240), then
# the end-to-end tests against the built wheel, and again against the ASan/UBSan module. Prints
# each stage's time at the end, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

stage_names=()
stage_starts=()
stage() {
  stage_names+=("$1")
  stage_starts+=("$(date +%s)")
  echo "== $1"
}
report_stages() {
  local end i next
  end=$(date +%s)
  echo "== stage times"
  for ((i = 0; i < ${#stage_names[@]}; i++)); do
    next=$end
    if (( i + 1 < ${#stage_names[@]} )); then next=${stage_starts[$((i + 1))]}; fi
    printf '%6d s  %s\n' $(( next - stage_starts[i] )) "${stage_names[$i]}"
  done
  echo "test command took $(( end - start )) s"
}
trap report_stages EXIT

stage "setup"
bash scripts/setup.sh
PY="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"
source scripts/trees.sh
jobs=$(nproc)
build_jobs=$(cvn_build_jobs)
e2e_jobs=$(( jobs < 2 ? 2 : (jobs > 8 ? 8 : jobs) ))

stage "layers"
"$PY" scripts/check_layers.py

# The wheel and the plain units share one Release tree (pyproject.toml's build-dir): the units
# are added to it, their own files compiled at -O0.
stage "build: module and units (Release)"
mkdir -p build
if ! CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs "$PY" -m pip install -q --no-build-isolation \
    -C cmake.define.CVN_BUILD_TESTS=ON -C cmake.define.CVN_TESTS_UNOPTIMIZED=ON \
    . >build/pip-install.log 2>&1; then
  grep -v "^WARNING: Location" build/pip-install.log | tail -n 80; exit 1
fi
"$PY" -c "import cvn_gateway_native"

stage "units"
ctest --test-dir build/release -j "$jobs" --output-on-failure

stage "build: ASan/UBSan"
# The module too: the end-to-end step under the sanitizers below loads it from this tree.
cvn_configure_asan
cmake --build build/asan -j "$build_jobs"

stage "units under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/unit_shards.sh build/asan/unit_tests "$jobs"

stage "build: TSan"
cvn_configure_tsan
cmake --build build/tsan -j "$build_jobs"

stage "units under TSan"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  bash scripts/unit_shards.sh build/tsan/unit_tests "$jobs"

stage "build and run: fuzz"
bash scripts/fuzz.sh "${CVN_FUZZ_SECONDS:-240}"

stage "end-to-end"
set +e
# In parallel processes: the suite mostly waits on sockets and timers.
"$PY" -m pytest -q -n "$e2e_jobs" tests/e2e
rc=$?
set -e
# No collected tests is not a failure while the suite grows.
if [ "$rc" -eq 5 ]; then rc=0; fi

# The whole suite once more against the ASan/UBSan module.
stage "end-to-end under ASan/UBSan"
set +e
bash scripts/e2e_asan.sh -n "$e2e_jobs" tests/e2e
asan_rc=$?
set -e
if [ "$rc" -eq 0 ]; then rc=$asan_rc; fi
exit "$rc"
