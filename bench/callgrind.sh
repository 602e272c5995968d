#!/usr/bin/env bash
# Instructions per request, counted rather than timed: the bench host (bench/control_plane.py) under
# callgrind on one CPU, so the runtime has one shard that never spins and the counts repeat from run
# to run whatever else the machine does. Collection is on only for a window after a warm-up; the
# provider's request counter at its edges divides each thread's total.
#
# usage: bench/callgrind.sh KIND [SECONDS] [CONNS]    KIND: plain, stream (16 unpaced deltas),
#          paced (50 deltas at 20 ms) or short (16 at 20 ms; both CONNS 40 unless given, counted per
#          request and per delta)
#   PB       port base (PB the provider, PB+1 the gateway, PB+2 the paced provider; 9600)
#   CG_OUT   results directory (build/bench/callgrind): one callgrind.out.PID-TID file per thread
#   CG_CPU   the CPU the host runs on (0)
# Prints each thread's instructions per request and its top functions by inclusive count; look
# further with callgrind_annotate --inclusive=yes FILE.
# Needs valgrind, build/bench/fake_provider and load_client (scripts/bench.sh builds them) and the
# module installed in .venv (with -C install.strip=false for the module's own names).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
kind=$1 secs=${2:-10} conns=${3:-}
[ -n "$conns" ] || { [ "$kind" = paced ] || [ "$kind" = short ] && conns=40 || conns=1; }
pb=${PB:-9600}; pp=$pb; gp=$((pb + 1)); pq=$((pb + 2))
out=$(realpath -m "${CG_OUT:-build/bench/callgrind}")
py="${PYTHON:-$PWD/.venv/bin/python}"
rm -rf "$out"; mkdir -p "$out"
. bench/lib.sh
load_body "$kind"
start_provider $pp "$out/provider.log" --deltas 16
start_provider $pq "$out/paced.log" --deltas "$paced_deltas" --delta-ms 20
taskset -c "${CG_CPU:-0}" valgrind --tool=callgrind --separate-threads=yes --instr-atstart=no \
  --callgrind-out-file="$out/callgrind.out.%p" "$py" bench/control_plane.py --port $gp \
  --provider-url "http://127.0.0.1:$pp/v1" --paced-provider-url "http://127.0.0.1:$pq/v1" \
  --short-provider-url "http://127.0.0.1:$pq/v1" \
  >"$out/gateway.log" 2>&1 &
host=$!
pids+=($host)
for _ in $(seq 600); do fetch "http://127.0.0.1:$gp/health/live" >/dev/null 2>&1 && break; sleep 0.2; done
load() {  # seconds
  taskset -c 4-7 build/bench/load_client --port $gp --body "$body" --header "Authorization: Bearer sk-bench" \
    --connections "$conns" --threads $((conns < 4 ? conns : 4)) --duration "$1" --warmup 0 "${extra[@]}" >/dev/null
}
stats=$pp; [ -n "$paced" ] && stats=$pq
load 5
before=$(served $stats)
callgrind_control -i on $host >/dev/null
load "$secs"
callgrind_control -i off $host >/dev/null
after=$(served $stats)
callgrind_control -d $host >/dev/null
sleep 1
requests=$((after - before))
echo "requests in the window: $requests"
for f in "$out"/callgrind.out.$host.1-*; do
  [ -s "$f" ] || continue
  total=$(awk '/^totals:/ {print $2}' "$f")
  [ -n "$total" ] && [ "$total" -gt $((requests * 1000)) ] || continue
  per=$(awk -v t="$total" -v n="$requests" 'BEGIN { printf "%.1fk instructions per request", t / n / 1000 }')
  [ -n "$paced" ] && per="$per, $(awk -v t="$total" -v n="$requests" -v d="$paced_deltas" 'BEGIN { printf "%.2fk per delta", t / n / d / 1000 }')"
  # The requests at the window's edges make the per-request figures move by some 10 % at 40
  # streams; the calls of the stream's event step count the content frames the window delivered.
  frames=$(callgrind_annotate --tree=caller "$f" 2>/dev/null | awk '
    /^$/ { blk = 0; n = 0; next }
    /^ *[0-9,]+ \([^)]*\) +< / { if (match($0, /\([0-9,]+x\)/)) { c = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", c); n += c } next }
    /^ *[0-9,]+ \([^)]*\) +\* .*StreamRun::event_step\(\)/ { print n; exit }') || true
  [ -n "$frames" ] && [ "$frames" -gt 0 ] &&
    per="$per; $frames content frames, $(awk -v t="$total" -v n="$frames" 'BEGIN { printf "%.2fk per frame", t / n / 1000 }')"
  echo "== ${f##*/}: $per"
  callgrind_annotate --inclusive=yes "$f" 2>/dev/null | sed -n '/^Ir/,$p' | sed -n '3,22p' | cut -c1-160
done
