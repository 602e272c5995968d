# The test command's build trees, configured alike wherever they are built (scripts/test.sh,
# scripts/e2e_asan.sh), so that each tree's objects serve both. Sourced; needs $PY and $root.

# ccache keys on paths relative to the work tree, so a clone elsewhere reuses what an earlier
# build compiled; with -g it would also key on the working directory, which the sanitizer and
# fuzz trees would then miss.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}

# Compile jobs: one a processor, as many as memory holds (a batch of files takes up to some
# 2.5 GiB under the sanitizers).
cvn_build_jobs() {
  local cpus avail_kib by_memory
  cpus=$(nproc)
  avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  by_memory=$(( avail_kib / (2621440) ))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $(( cpus < by_memory ? cpus : by_memory ))
}

# The ASan/UBSan tree: its units, and the module that the end-to-end tests load under the
# sanitizers.
cvn_configure_asan() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVN_SANITIZE=ON -DCVN_UNITY=all \
    -DCVN_BUILD_TESTS=ON -DCVN_BUILD_MODULE=ON -DSKBUILD_SABI_COMPONENT=Development.SABIModule \
    -DPython_EXECUTABLE="$PY" >/dev/null
}

# The tests' own files at -O0 beside the module's at -O1: they only orchestrate, and build faster.
cvn_configure_tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVN_SANITIZE=thread -DCVN_UNITY=all \
    -DCVN_TESTS_UNOPTIMIZED=ON -DCVN_BUILD_TESTS=ON -DCVN_BUILD_MODULE=OFF -DPython_EXECUTABLE="$PY" >/dev/null
}

# The fuzz targets, with the newest clang that has libFuzzer.
cvn_configure_fuzz() {
  local clang="" v
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then clang="clang++-$v"; break; fi
  done
  if [ -z "$clang" ]; then echo "fuzz: no clang++ with libFuzzer; run scripts/setup.sh" >&2; return 1; fi
  cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCVN_UNITY=all >/dev/null
}
