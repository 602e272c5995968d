#!/usr/bin/env bash
# Sets up the machine and runs every test: the C++ units (plain, then under ASan/UBSan, then
# under TSan), a bounded fuzz run of every fuzz target (CVN_FUZZ_SECONDS in all, default 240), then
# the end-to-end tests against the built wheel, and again against the ASan/UBSan module.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

bash scripts/setup.sh
PY="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"
jobs=$(nproc)
e2e_jobs=$(( jobs < 2 ? 2 : (jobs > 8 ? 8 : jobs) ))
# One compiler cache per machine, keyed on paths relative to the work tree, so a fresh
# clone elsewhere reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root"
# With -g ccache also keys on the working directory: the sanitizer and fuzz builds would miss.
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}

echo "== layers"
"$PY" scripts/check_layers.py

echo "== unit tests"
cmake -S . -B build/unit -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCVN_BUILD_TESTS=ON -DCVN_BUILD_MODULE=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/unit -j "$jobs"
ctest --test-dir build/unit -j "$jobs" --output-on-failure

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The module too: the end-to-end step under the sanitizers below loads it from this tree.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVN_SANITIZE=ON -DCVN_BUILD_TESTS=ON \
  -DCVN_BUILD_MODULE=ON -DSKBUILD_SABI_COMPONENT=Development.SABIModule -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/unit_shards.sh build/asan/unit_tests "$jobs"

echo "== unit tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVN_SANITIZE=thread \
  -DCVN_BUILD_TESTS=ON -DCVN_BUILD_MODULE=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  bash scripts/unit_shards.sh build/tsan/unit_tests "$jobs"

echo "== fuzzing"
bash scripts/fuzz.sh "${CVN_FUZZ_SECONDS:-240}"

echo "== end-to-end tests"
mkdir -p build
if ! "$PY" -m pip install -q --no-build-isolation . >build/pip-install.log 2>&1; then
  grep -v "^WARNING: Location" build/pip-install.log | tail -n 80; exit 1
fi
"$PY" -c "import cvn_gateway_native"
set +e
# In parallel processes: the suite mostly waits on sockets and timers.
"$PY" -m pytest -q -n "$e2e_jobs" tests/e2e
rc=$?
set -e
# No collected tests is not a failure while the suite grows.
if [ "$rc" -eq 5 ]; then rc=0; fi

# The whole suite once more against the ASan/UBSan module.
echo "== end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
set +e
bash scripts/e2e_asan.sh -n "$e2e_jobs" tests/e2e
asan_rc=$?
set -e
if [ "$rc" -eq 0 ]; then rc=$asan_rc; fi
echo "test command took $(( $(date +%s) - start )) s"
exit "$rc"
