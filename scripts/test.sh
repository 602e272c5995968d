#!/usr/bin/env bash
# Sets up the machine and runs every test: the C++ units (plain, then under ASan/UBSan, then
# under TSan), a bounded fuzz run of every fuzz target (CVN_FUZZ_SECONDS in all, default 240), and
# the end-to-end tests against the built wheel and again against the ASan/UBSan module. Prints
# each stage's time at the end, also when a stage fails.
#
# The end-to-end suite mostly waits on sockets and timers, so the next trees are built beside it,
# at the lowest priority: the build takes only what the tests leave of the processors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

stage_names=()
stage_marks=()
stage_starts=()
stage_ends=()
# stage NAME: ends the foreground stage under way and begins NAME.
current=-1
begin_stage() {
  stage_names+=("$1")
  stage_marks+=("$2")
  stage_starts+=("$(date +%s)")
  stage_ends+=("")
  echo "== $1"
}
end_stage() { stage_ends[$1]=$(date +%s); }
stage() {
  if [ "$current" -ge 0 ]; then end_stage "$current"; fi
  begin_stage "$1" " "
  current=$(( ${#stage_names[@]} - 1 ))
}
report_stages() {
  local end i
  end=$(date +%s)
  if [ -n "${background_pid:-}" ]; then kill -- -"$background_pid" 2>/dev/null || true; fi
  echo "== stage times (a build beside the tests marked +)"
  for ((i = 0; i < ${#stage_names[@]}; i++)); do
    printf '%6d s %s %s\n' $(( ${stage_ends[$i]:-$end} - stage_starts[i] )) "${stage_marks[$i]}" \
      "${stage_names[$i]}"
  done
  echo "test command took $(( end - start )) s"
}
trap report_stages EXIT

# background NAME LOG COMMAND...: builds beside the foreground stages, its output in LOG.
background_pid=""
background_stage=-1
background_log=""
background() {
  local name=$1
  background_log=$2
  shift 2
  begin_stage "$name" "+"
  background_stage=$(( ${#stage_names[@]} - 1 ))
  # Its own process group, so that a failed stage can stop the whole build.
  set -m
  ( renice -n 19 -p "$BASHPID" >/dev/null; "$@" ) >"$background_log" 2>&1 &
  background_pid=$!
  set +m
}
# Waits for the build beside; its output when it failed.
join_background() {
  local rc=0
  wait "$background_pid" || rc=$?
  background_pid=""
  end_stage "$background_stage"
  if [ "$rc" -ne 0 ]; then
    echo "-- ${stage_names[$background_stage]} failed; the end of its output:"
    grep -v "^WARNING: Location" "$background_log" | tail -n 80
    exit "$rc"
  fi
}

stage "setup"
bash scripts/setup.sh
PY="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"
source scripts/trees.sh
jobs=$(nproc)
build_jobs=$(cvn_build_jobs)
e2e_jobs=$(( jobs < 2 ? 2 : (jobs > 8 ? 8 : jobs) ))
mkdir -p build

stage "layers"
"$PY" scripts/check_layers.py

# The wheel and the plain units share one Release tree (pyproject.toml's build-dir): the units
# are added to it, their own files compiled at -O0.
stage "build: module and units (Release)"
if ! CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs "$PY" -m pip install -q --no-build-isolation \
    -C cmake.define.CVN_BUILD_TESTS=ON -C cmake.define.CVN_TESTS_UNOPTIMIZED=ON \
    . >build/pip-install.log 2>&1; then
  grep -v "^WARNING: Location" build/pip-install.log | tail -n 80; exit 1
fi
"$PY" -c "import cvn_gateway_native"

# The module too: the end-to-end run under the sanitizers loads it from this tree.
build_asan() { cvn_configure_asan && cmake --build build/asan -j "$build_jobs"; }
background "build: ASan/UBSan" build/asan.log build_asan

stage "units"
ctest --test-dir build/release -j "$jobs" --output-on-failure

stage "end-to-end"
set +e
"$PY" -m pytest -q -n "$e2e_jobs" tests/e2e
rc=$?
set -e
# No collected tests is not a failure while the suite grows.
if [ "$rc" -eq 5 ]; then rc=0; fi

stage "waiting for the ASan/UBSan build"
join_background

build_tsan_and_fuzz() {
  cvn_configure_tsan && cmake --build build/tsan -j "$build_jobs" &&
    cvn_configure_fuzz && cmake --build build/fuzz -j "$build_jobs"
}
background "build: TSan and fuzz targets" build/tsan-fuzz.log build_tsan_and_fuzz

stage "units under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/unit_shards.sh build/asan/unit_tests "$jobs"

# The whole suite once more against the ASan/UBSan module.
stage "end-to-end under ASan/UBSan"
set +e
bash scripts/e2e_asan.sh -n "$e2e_jobs" tests/e2e
asan_rc=$?
set -e
if [ "$rc" -eq 0 ]; then rc=$asan_rc; fi

stage "waiting for the TSan and fuzz builds"
join_background

stage "units under TSan"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  bash scripts/unit_shards.sh build/tsan/unit_tests "$jobs"

stage "fuzz"
bash scripts/fuzz.sh "${CVN_FUZZ_SECONDS:-240}"
end_stage "$current"
exit "$rc"
