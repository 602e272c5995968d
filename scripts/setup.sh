#!/usr/bin/env bash
# Installs what the gateway needs to build and test on Debian 12 or 13 and creates the
# project's virtual environment in .venv. Safe to run again: it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}'; }

if [ -z "${CVN_SKIP_APT:-}" ]; then
  updated=""
  apt_update() { if [ -z "$updated" ]; then $SUDO apt-get update -qq; updated=1; fi; }
  apt_update_if_unknown() {
    local c; c=$(candidate "$1")
    if [ -z "$c" ] || [ "$c" = "(none)" ]; then apt_update; fi
  }

  # Boost: 1.81 on Debian 12 (its default is older), the distribution's own on 13.
  apt_update_if_unknown libboost-all-dev
  boost_pkgs=()
  if [ -n "$(candidate libboost1.81-all-dev)" ] && [ "$(candidate libboost1.81-all-dev)" != "(none)" ] \
     && ! dpkg --compare-versions "$(candidate libboost-all-dev)" ge 1.81; then
    boost_pkgs=(libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev)
  else
    boost_pkgs=(libboost-all-dev)
  fi

  # clang for the fuzz build: the newest one with libFuzzer that the release carries.
  clang_pkgs=()
  for v in 19 18 17 16; do
    c=$(candidate "clang-$v")
    if [ -n "$c" ] && [ "$c" != "(none)" ]; then clang_pkgs=("clang-$v" "libclang-rt-$v-dev"); break; fi
  done

  pkgs=(build-essential cmake pkg-config ccache git
        "${boost_pkgs[@]}" libcurl4-openssl-dev libnghttp2-dev libssl-dev libre2-dev
        libsqlite3-dev libgtest-dev zlib1g-dev libpng-dev libjpeg62-turbo-dev libwebp-dev libgif-dev
        libavformat-dev ffmpeg sox
        nghttp2-client "${clang_pkgs[@]}")
  missing=()
  for p in "${pkgs[@]}"; do have_pkg "$p" || missing+=("$p"); done

  # A Python of 3.12 or later; Debian 13 carries one, Debian 12 needs pyenv's or another's.
  if ! ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[2-9]*/bin/python3 >/dev/null 2>&1; then
    c=$(candidate python3)
    if [ -n "$c" ] && dpkg --compare-versions "$c" ge 3.12; then
      for p in python3 python3-dev python3-venv; do have_pkg "$p" || missing+=("$p"); done
    fi
  fi

  if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi

PY=""
cands=(python3.13 python3.12 python3)
# pyenv's interpreters count too, whichever version its shims have enabled.
for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[2-9]*/bin/python3; do [ -x "$d" ] && cands+=("$d"); done
for cand in "${cands[@]}"; do
  if command -v "$cand" >/dev/null && "$cand" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' 2>/dev/null; then
    PY=$(command -v "$cand"); break
  fi
done
if [ -z "$PY" ]; then
  echo "setup: no Python 3.12 or later found; install one (python3.12 or python3.13) and run again" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)'; then
  rm -rf .venv
  "$PY" -m venv .venv
fi
stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
