#!/usr/bin/env bash
# Sets up the machine, builds and installs the module, then runs the example provider and the
# example host in front of it until Ctrl-C. Options after the script name go to the host
# (--host, --port); PROVIDER_PORT picks the provider's port (default 9100).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$(pwd)/.venv/bin:$PATH"
export CCACHE_BASEDIR="$(pwd)"
mkdir -p build
if ! .venv/bin/python -m pip install -q --no-build-isolation . >build/pip-install.log 2>&1; then
  grep -v "^WARNING: Location" build/pip-install.log | tail -n 80; exit 1
fi
provider_port="${PROVIDER_PORT:-9100}"
.venv/bin/python examples/provider.py --port "$provider_port" &
provider_pid=$!
trap 'kill "$provider_pid" 2>/dev/null || true; wait "$provider_pid" 2>/dev/null || true' EXIT
# The host stops on Ctrl-C (SIGINT) and SIGTERM; the trap then stops the provider.
.venv/bin/python examples/host.py --provider-url "http://127.0.0.1:${provider_port}/v1" "$@"
