#!/usr/bin/env bash
# The long fuzz run, outside the test command: every target for SECONDS (default 1800) each,
# keeping the grown corpora in build/fuzz/corpus-* between runs. A crash stops the run and
# leaves its input in build/fuzz/ (crash-*, timeout-*, oom-*); replay it with the target alone:
#   build/fuzz/fuzz_NAME build/fuzz/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
CVN_FUZZ_EACH=${1:-1800} exec bash scripts/fuzz.sh
