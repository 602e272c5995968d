#!/usr/bin/env bash
# Where one load's CPU goes, timed: the bench host on two cores under one load, its threads' user
# and system time per request from /proc over a window, and a perf profile of the next
# window of the same length, split by thread group and by library (the module, libc, libcurl, the interpreter, the kernel).
#
# usage: bench/profile.sh KIND CONNS [SECONDS] [HOST ARGS...]    KIND: plain, stream, paced or short
#   for example  bench/profile.sh plain 64 5 --constant-replies;  bench/profile.sh paced 2000 5
#   (paced: 50 deltas at 20 ms, short: 16; counted per frame; the shards' top symbols are listed too)
#   PB        port base (PB the provider, PB+1 the gateway; 9700)
#   PROF_OUT  results directory (build/bench/profile): perf.data, the load's JSON
# Needs perf (Debian's linux-perf), build/bench/fake_provider and load_client (scripts/bench.sh
# builds them) and the module installed in .venv. Pinned like scripts/bench.sh on 8 cores: host on
# 0-1 (HOST_CPUS), provider 2-3, client 4-7.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
kind=$1 conns=$2 secs=${3:-5}
shift $(($# < 3 ? $# : 3))
pb=${PB:-9700}; pp=$pb; gp=$((pb + 1))
out=$(realpath -m "${PROF_OUT:-build/bench/profile}")
py="${PYTHON:-$PWD/.venv/bin/python}"
rm -rf "$out"; mkdir -p "$out"
. bench/lib.sh
case $kind in plain|stream|paced|short) load_body "$kind" ;; *) echo "unknown kind $kind" >&2; exit 2 ;; esac
start_provider $pp "$out/provider.log" --deltas 16
pq=$pp per=request
[ -n "$paced" ] && { pq=$((pb + 2)) per=frame; start_provider $pq "$out/paced.log" --deltas "$paced_deltas" --delta-ms 20; }
start_host "$@"
# Thread name, utime and stime (clock ticks) of every thread of the host.
times() { for t in /proc/$gw/task/*; do sed 's/^[0-9]* (\(.*\)) .*/\1/' "$t/comm"; awk '{print $14, $15}' "$t/stat"; done | paste - -; }
taskset -c 4-7 build/bench/load_client --port $gp --body "$body" --header "Authorization: Bearer sk-bench" \
  --connections "$conns" --threads $((conns < 4 ? conns : 4)) --duration $((2 * secs + 4)) --warmup 1 "${extra[@]}" \
  >"$out/load.json" &
load=$!
sleep 2
# The times first and perf after, each over SECONDS: perf's sampling and its start and finish
# would otherwise count as the load's.
times >"$out/before.txt"
before=$(served $pq)
sleep "$secs"
after=$(served $pq)
times >"$out/after.txt"
perf record -F 1999 -g -p $gw -o "$out/perf.data" -- sleep "$secs" >/dev/null 2>&1
wait $load
n=$((after - before))
[ -n "$paced" ] && n=$((n * paced_deltas))  # a stream's frames, as many as it has deltas
tick=$(getconf CLK_TCK)
echo "${per}s in the window: $n ($(awk -v n=$n -v s=$secs 'BEGIN { printf "%.0f", n / s }')/s)"
paste "$out/before.txt" "$out/after.txt" | awk -v n=$n -v hz=$tick '
  { g = $1; sub(/-[0-9]*$/, "", g); u[g] += $5 - $2; s[g] += $6 - $3 }
  END { for (g in u) if (u[g] + s[g] > 0) printf "%-18s user %6.1f  system %6.1f  µs per %s\n", g, u[g] * 1e6 / hz / n, s[g] * 1e6 / hz / n, per }' per=$per
for group in gateway-shard gateway-bridge; do
  comms=$(awk -v g=$group 'index($1, g) == 1 {print $1}' "$out/after.txt" | sort -u | paste -sd,)
  [ -n "$comms" ] || continue
  echo "== $group: samples by library"
  perf report -i "$out/perf.data" --no-children --comm "$comms" --sort dso --stdio -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -8
done
comms=$(awk 'index($1, "gateway-shard") == 1 {print $1}' "$out/after.txt" | sort -u | paste -sd,)
[ -z "$comms" ] || { echo "== gateway-shard: top symbols"
  perf report -i "$out/perf.data" --no-children --comm "$comms" --sort dso,sym --stdio -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -${PROF_SYMBOLS:-40} | cut -c1-160; }
