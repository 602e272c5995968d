#!/usr/bin/env bash
# Sets up the machine, builds and installs the module, and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$(pwd)/.venv/bin:$PATH"
export CCACHE_BASEDIR="$(pwd)"
mkdir -p build
if ! .venv/bin/python -m pip install -q --no-build-isolation . >build/pip-install.log 2>&1; then
  grep -v "^WARNING: Location" build/pip-install.log | tail -n 80; exit 1
fi
exec .venv/bin/python examples/host.py "$@"
