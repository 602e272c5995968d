#!/usr/bin/env bash
# The end-to-end suite against an ASan/UBSan build of the module: the module is built in the
# ASan/UBSan unit tree (build/asan, the same objects as the units there) and put ahead of the
# installed one; the interpreter loads the sanitizer runtimes first (LD_PRELOAD). The
# interpreter's own allocations are not the module's to answer for, so leak detection is off;
# any other report aborts the test process.
#   scripts/e2e_asan.sh [PYTEST ARGS...]   (default: the whole of tests/e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
PY="$root/.venv/bin/python"
source scripts/trees.sh
jobs=${CVN_JOBS:-$(cvn_build_jobs)}
# Configured as scripts/test.sh configures it, so the two share every object.
cvn_configure_asan
cmake --build build/asan -j "$jobs" --target cvn_gateway_native
module=$(ls build/asan/cvn_gateway_native*.so)
runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export PYTHONPATH="$root/build/asan${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
LD_PRELOAD="$runtimes" "$PY" -c "import cvn_gateway_native as m; assert m.__file__ == '$root/$module', m.__file__"
[ $# -gt 0 ] || set -- tests/e2e
LD_PRELOAD="$runtimes" exec "$PY" -m pytest -q -p no:cacheprovider "$@"
